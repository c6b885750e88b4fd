#include "Storm.hpp"

namespace storm
{
Outcome Storm::wrongPassword(std::uint64_t variant)
{
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
        return failed("method reply");
    std::string wrong = t.password;
    Bytes login;
    switch (variant % 5)
    {
    case 0: wrong.back() ^= 0x01; login = socks::login(t.user, wrong); break;
    case 1: { std::string user = t.user; user[0] ^= 0x20; login = socks::login(user, t.password); break; }
    case 2: login = socks::login(t.user, t.password); login[0] = 0x05; break;
    case 3: // one byte short, the request right behind it: refused as it stands
        wrong.pop_back();
        login = socks::login(t.user, wrong);
        {
            Bytes req = request(variant);
            login.insert(login.end(), req.begin(), req.end());
        }
        break;
    default: login = socks::login(t.user, t.password + "x"); break;
    }
    c.send(login);
    // A login that is not version 1 is no login at all: it gets no status.
    const Bytes status = variant % 5 == 2 ? Bytes{} : Bytes{0x01, 0x01};
    if (!refusedWith(c, status))
        return failed("wrong login answered or left open");
    return {};
}
} // namespace storm
