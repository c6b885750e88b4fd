#include "Storm.hpp"
#include "Udp.hpp"

namespace storm
{
/// Datagrams of 1 to 8192 bytes to the UDP echo, by address or by numeric
/// name, in the stream or through the relay port, each answer checked byte
/// for byte.
Outcome Storm::udpGood(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, variant % 2 == 0, why))
        return failed(why);
    const std::uint16_t port = udp->echo.port();
    static const std::size_t sizes[] = {1, 512, 1400, 8192, 3000, 64, 8000, 2};
    std::mt19937_64 random(variant);
    std::uint64_t checked = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
    {
        Bytes payload(sizes[i]);
        for (auto& b : payload)
            b = static_cast<std::uint8_t>(random());
        if (variant % 4 >= 2 && i % 2 == 1)
        {
            // By a numeric name: looked up, no name server asked; the answer
            // names the echo's address.
            if (!a.send(concat({socks::datagramHeaderDomain("127.0.0.1", port), payload})))
                return failed("send datagram by name");
            const auto answer = a.receive(5s);
            if (answer != concat({loopbackHeader(port), payload}))
                return failed("datagram " + std::to_string(i) + " by name: " +
                              (answer ? "answer differs" : "no answer"));
        }
        else if (const std::string wrong = a.echo(port, payload); !wrong.empty())
            return failed("datagram " + std::to_string(i) + ": " + wrong);
        checked += 2 * payload.size();
    }
    if (variant % 3 == 0)
        a.connection().closeNotifyAndClose();
    else
        a.connection().close();
    return {true, "", checked};
}
} // namespace storm
