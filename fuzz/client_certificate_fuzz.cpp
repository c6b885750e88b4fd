// Arbitrary bytes as a client's certificate (DER), described as the access
// log and a login by certificate name it. A client shows any certificate it
// likes, refused ones included, and the proxy describes those too: the
// description must stay text a log line and a login can hold.

#include "Require.hpp"
#include "net/ClientCertificate.hpp"

#include <openssl/x509.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unsigned char* at = data;
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
    const auto described = clientcert::describe(certificate);
    X509_free(certificate);
    if (certificate == nullptr)
    {
        REQUIRE(described.identity.empty() && described.subject.empty() && described.sha256.empty());
        return 0;
    }
    REQUIRE(described.identity.size() <= 255);
    REQUIRE(described.identity.find('\0') == std::string::npos);
    REQUIRE(described.sha256.size() == 64);
    for (const char c : described.sha256)
        REQUIRE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    return 0;
}
