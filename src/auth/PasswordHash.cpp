#include "auth/PasswordHash.hpp"

#include "common/StartupError.hpp"
#include "socks5/Socks5.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace
{
/// libcrypt's working state: 32 KiB, too large for a thread's stack, and
/// wiped when released since it holds what was derived from the password.
struct CryptState
{
    CryptState() : data(std::make_unique<crypt_data>()) {}
    ~CryptState() { OPENSSL_cleanse(data.get(), sizeof *data); }
    CryptState(const CryptState&) = delete;
    CryptState& operator=(const CryptState&) = delete;

    std::unique_ptr<crypt_data> data;
};

/// crypt_rn's result, or null when it failed (it never returns the "*0"
/// failure token that crypt_r does).
const char* cryptInto(CryptState& state, const std::string& password, const char* setting)
{
    return crypt_rn(password.c_str(), setting, state.data.get(), sizeof *state.data);
}

} // namespace

std::string hashPassword(const std::string& password)
{
    if (password.find('\0') != std::string::npos)
        throw StartupError("hashing the password: it holds a NUL byte, which crypt(3) cannot take");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes of ours: libcrypt takes them from the system.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr)
        throw StartupError(std::string("hashing the password: crypt_gensalt: ") + std::strerror(errno));
    CryptState state;
    const char* hash = cryptInto(state, password, setting);
    if (hash == nullptr)
        throw StartupError(std::string("hashing the password: crypt: ") + std::strerror(errno));
    return hash;
}

bool verifyPassword(const std::string& password, const std::string& hash)
{
    if (password.find('\0') != std::string::npos || hash.empty())
        return false;
    CryptState state;
    const char* computed = cryptInto(state, password, hash.c_str());
    // A hash's length follows from its format, which is no secret; only the
    // bytes are compared in constant time.
    return computed != nullptr && std::strlen(computed) == hash.size() &&
           CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

std::string userFileLine(const std::string& name, const std::string& password)
{
    constexpr std::size_t limit = socks5::maxCredentialSize;
    if (name.empty())
        throw StartupError("user name: empty");
    if (name.size() > limit)
        throw StartupError("user name: longer than " + std::to_string(limit) + " bytes");
    if (name.find_first_of(":\r\n") != std::string::npos)
        throw StartupError("user name: holds ':' or a line end");
    if (password.empty())
        throw StartupError("password: empty");
    if (password.size() > limit)
        throw StartupError("password: longer than " + std::to_string(limit) + " bytes");
    return name + ":" + hashPassword(password);
}
