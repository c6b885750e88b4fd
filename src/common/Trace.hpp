#pragma once

#include <functional>
#include <string_view>

/// Writes one line (the text and a newline) to standard output in a single
/// write, so lines are never torn apart or held back in a buffer.
void traceLine(std::string_view text);

/// Replaces where trace lines go; an empty function restores standard output.
/// Used by tests that run the server in-process.
void setTraceSink(std::function<void(std::string_view)> sink);
