#pragma once

#include <string_view>

/// What a request head sent to the metrics endpoint asks for. Pure: it reads
/// bytes and owns no socket, so the server and the fuzz target judge heads
/// with the same code.
class MetricsRequest
{
public:
    enum class Kind
    {
        /// GET /metrics, with or without a query string.
        metrics,
        /// GET /
        index,
        /// GET of any other path.
        notFound,
        /// A well-formed request with another method.
        methodNotAllowed,
        /// A request line without its three parts.
        malformedLine,
        /// A bad method, target, version or header field line.
        malformed
    };

    /// Judges one whole request head: the request line and the header field
    /// lines, ending in (and holding no other) blank line "\r\n\r\n".
    static Kind classify(std::string_view head);
};
