#pragma once

#include <string>

/// The whole content of a file that holds secrets (a users file, session
/// ticket keys), after checking that it is a regular file that no one but
/// its owner may read or write. Throws StartupError whose text starts with
/// `where` ("users file 'FILE'").
std::string readOwnerOnlyFile(const std::string& path, const std::string& where);
