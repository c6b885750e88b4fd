#pragma once

#include <istream>
#include <string>

// Password hashing with the system's libcrypt (libxcrypt), through its
// thread-safe entry points only, so the functions here may run on several
// threads at once.

/// A yescrypt hash of the password with a fresh random salt and libcrypt's
/// default cost. Throws StartupError when libcrypt cannot make one (or when
/// the password holds a NUL byte, which crypt(3) would cut it at).
std::string hashPassword(const std::string& password);

/// True when the password matches the crypt(3) hash. The full output of
/// crypt is compared in constant time; any failure (an unsupported or
/// malformed hash, a NUL byte in the password) is false.
bool verifyPassword(const std::string& password, const std::string& hash);

/// The users file line "NAME:HASH" for a user and password, with a yescrypt
/// hash. Throws StartupError for an empty name or password, either longer
/// than 255 bytes (SOCKS5's limit), or a name holding ':' or a line end; the
/// text never holds the password.
std::string userFileLine(const std::string& name, const std::string& password);
