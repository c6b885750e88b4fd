#include "server/TicketKeys.hpp"

#include "common/OwnerOnlyFile.hpp"
#include "common/StartupError.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
/// Base64 of 80 bytes: 108 characters, the last one '='.
constexpr std::size_t encodedSize = 108;

/// Where a context keeps its keys: an index of the context's own data,
/// whose copy is freed with the context.
int keysIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TicketKeys*>(keys); });
    return index;
}

bool initMac(EVP_MAC_CTX* mac, const TicketKeys::Key& key)
{
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(mac, key.hmac.data(), key.hmac.size(), parameters) == 1;
}

/// The TLS library's ticket callback: 1 sealed, or opened and good as it
/// is; 2 opened, and the client gets a new ticket; 0 no key of that name (a
/// full handshake); -1 failure.
int sealOrOpen(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cipher,
               EVP_MAC_CTX* mac, int seal)
{
    const auto* keys = static_cast<const TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
    if (keys == nullptr || keys->keys().empty())
        return -1;
    if (seal == 1)
    {
        const TicketKeys::Key& key = keys->keys().front();
        if (RAND_bytes(iv, 16) != 1)
            return -1;
        std::memcpy(name, key.name.data(), key.name.size());
        if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1 || !initMac(mac, key))
            return -1;
        return 1;
    }
    const auto& all = keys->keys();
    const auto key = std::find_if(all.begin(), all.end(), [&](const TicketKeys::Key& candidate) {
        return std::memcmp(candidate.name.data(), name, candidate.name.size()) == 0;
    });
    if (key == all.end())
        return 0;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1 || !initMac(mac, *key))
        return -1;
    // A TLS 1.3 ticket is meant for one use: a resumed client gets a new
    // one, as it does with the library's own key. In TLS 1.2 a ticket of
    // the first key serves again.
    return key == all.begin() && SSL_version(ssl) < TLS1_3_VERSION ? 1 : 2;
}
} // namespace

TicketKeys TicketKeys::parse(std::string_view content, const std::string& where)
{
    TicketKeys result;
    std::size_t lineNumber = 0;
    while (!content.empty())
    {
        const std::size_t end = std::min(content.find('\n'), content.size());
        std::string_view line = content.substr(0, end);
        content.remove_prefix(std::min(content.size(), end + 1));
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // 80 bytes decode to 81 here: the padding's byte comes along.
        std::array<unsigned char, keySize + 1> decoded{};
        const bool wellFormed = line.size() == encodedSize && line.back() == '=' && line[encodedSize - 2] != '=' &&
                                EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(line.data()),
                                                static_cast<int>(line.size())) == static_cast<int>(decoded.size());
        if (!wellFormed)
        {
            OPENSSL_cleanse(decoded.data(), decoded.size());
            throw StartupError(where + ": line " + std::to_string(lineNumber) +
                               ": expected the base64 of 80 bytes (openssl rand 80 | base64 -w0)");
        }
        Key key;
        std::memcpy(key.name.data(), decoded.data(), key.name.size());
        std::memcpy(key.aes.data(), decoded.data() + key.name.size(), key.aes.size());
        std::memcpy(key.hmac.data(), decoded.data() + key.name.size() + key.aes.size(), key.hmac.size());
        OPENSSL_cleanse(decoded.data(), decoded.size());
        result.all.push_back(key);
        OPENSSL_cleanse(&key, sizeof key);
    }
    if (result.all.empty())
        throw StartupError(where + ": no key in it");
    return result;
}

TicketKeys TicketKeys::load(const std::string& path)
{
    const std::string where = "ticket key file '" + path + "'";
    std::string content = readOwnerOnlyFile(path, where);
    struct Wipe
    {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{content};
    return parse(content, where);
}

TicketKeys::~TicketKeys()
{
    if (!all.empty())
        OPENSSL_cleanse(all.data(), all.size() * sizeof(Key));
}

void TicketKeys::install(SSL_CTX* context) const
{
    std::unique_ptr<TicketKeys> copy(new TicketKeys());
    copy->all = all;
    if (SSL_CTX_set_ex_data(context, keysIndex(), copy.get()) != 1)
        throw StartupError("ticket keys: the TLS context takes no data");
    copy.release();
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, sealOrOpen);
}
