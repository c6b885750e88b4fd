#include "Storm.hpp"

namespace storm
{
namespace
{
/// What each variant presents, and what the proxy says of it.
struct BadCertificate
{
    /// Its certificate and key in the test certificates' folder; nullptr:
    /// none; "": alice's with a chain of 199 of its CA's certificates (about
    /// 80 KB, where the proxy reads 32 KiB at the most).
    const char* name;
    CertificateRefusal refusal;
};

constexpr BadCertificate badCertificates[] = {
    {nullptr, {"none presented", "none-presented"}},
    {"client-other", {"unknown issuer", "unknown-issuer"}},
    {"client-expired", {"expired", "expired"}},
    {"client-bob", {"revoked", "revoked"}},
    {"client-serveronly", {"not for client authentication", "wrong-purpose"}},
    {"", {"chain too large", "chain-too-large"}},
};
static_assert(std::size(badCertificates) == certificateRefusals);
} // namespace

CertificateRefusal certificateRefusal(std::uint64_t variant)
{
    return badCertificates[variant % certificateRefusals].refusal;
}

void Storm::badCertificatesFrom(const std::string& folder)
{
    auto read = [&](const std::string& name) {
        return readIdentity(folder + "/" + name + ".crt", folder + "/" + name + ".key");
    };
    badIdentities.clear();
    for (const BadCertificate& bad : badCertificates)
    {
        if (bad.name == nullptr)
            badIdentities.emplace_back();
        else if (*bad.name != '\0')
            badIdentities.push_back(read(bad.name));
        else
            badIdentities.push_back(withChainOf(read("client"), read("ca").certificate, 199));
    }
}

/// Variants: which certificate, TLS 1.3 or 1.2, the whole dialogue sent at
/// once behind the handshake or not (in TLS 1.3 the client is done before
/// the proxy has checked its certificate; the proxy must never act on it),
/// then a close or a reset.
Outcome Storm::badCertificate(std::uint64_t variant)
{
    const std::uint64_t kinds = certificateRefusals;
    if (badIdentities.size() != kinds)
        return failed("no certificates to present (--client-certs)");
    const CertificateRefusal refusal = badCertificates[variant % kinds].refusal;
    TlsClient c;
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    const TlsHello hello{.maxVersion = variant / kinds % 2 == 1 ? TLS1_2_VERSION : 0};
    if (handshakeAs(c, badIdentities[variant % kinds], hello))
    {
        if (variant / (2 * kinds) % 2 == 1)
        {
            // Whether this goes out depends on how far the refusal has come.
            Bytes all = socks::greeting(0x02);
            const Bytes login = socks::login(t.user, t.password);
            const Bytes connect = request(variant);
            all.insert(all.end(), login.begin(), login.end());
            all.insert(all.end(), connect.begin(), connect.end());
            c.send(all);
        }
        if (!c.closedWithoutData(5s))
            return failed(std::string("certificate taken: ") + refusal.reason);
    }
    variant / (4 * kinds) % 2 == 1 ? c.reset() : c.close();
    return {};
}
} // namespace storm
