#pragma once

#include "common/Net.hpp"

#include <stdexcept>
#include <string>

/// A start-up failure: its text is the failing operation's name, a colon, a
/// blank and the reason ("bind: Address already in use").
class StartupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;

    StartupError(const std::string& operation, const error_code& ec)
        : std::runtime_error(operation + ": " + ec.message())
    {
    }
};

/// Throws a StartupError named after the operation when ec is set.
inline void throwIfFailed(const error_code& ec, const char* operation)
{
    if (ec)
        throw StartupError(operation, ec);
}
