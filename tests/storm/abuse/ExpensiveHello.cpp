#include "Storm.hpp"

namespace storm
{
/// A ClientHello offering only key-exchange groups whose shares are dear
/// to compute: refused at once, at the price of a cheap one.
Outcome Storm::expensiveHello(std::uint64_t variant)
{
    static const char* const groups[] = {"ffdhe8192", "ffdhe6144", "ffdhe4096",
                                         "ffdhe3072", "X448",      "P-521"};
    TlsClient c;
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    if (c.handshake({.groups = groups[variant % std::size(groups)]}))
        return failed(std::string("handshake with only ") + groups[variant % std::size(groups)] +
                      " accepted");
    c.close();
    return {};
}
} // namespace storm
