#pragma once

#include "common/Net.hpp"
#include "observe/SessionReport.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class TraceWriter;

/// The line of one session, fields in a fixed order, each KEY=VALUE without
/// blanks ("-" for none):
///   time=2026-12-16T11:50:00.123Z client=203.0.113.5:51234 user=alice
///   dest=example.com:443 connected=93.184.216.34:443 outcome=closed:client
///   step=relay up=1234 down=56789 ms=1520
/// `time` is when the session ended (UTC, RFC 3339 with milliseconds), `ms`
/// how long it lasted. Names and user names are written with every byte
/// outside [A-Za-z0-9.-_@+:] as %XX, so no field holds a blank, an '=' or a
/// line end; a name that is exactly "-" is written "%2D", so "-" always means
/// none. No secret is in a record. With client certificates two fields
/// follow: cert= the certificate's subject (RFC 2253, "CN%3Dalice") and
/// cert-sha256= its SHA-256 fingerprint in hex, "-" each without one.
std::string formatAccessRecord(const SessionReport& record, std::chrono::system_clock::time_point end);

/// The access log: one line per session, queued for a writer thread of its
/// own, so a slow disk or a reader that stalls holds up no client; lines
/// that do not fit are counted as dropped, and the count is written once the
/// log takes data again.
class AccessLog
{
public:
    /// "-": standard error; otherwise a file opened for appending (made with
    /// mode 640). Throws StartupError ("access log 'FILE': reason").
    explicit AccessLog(std::string path);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    void write(std::string_view line);
    /// Opens the file again (after logrotate moved it away); on failure the
    /// old one stays and the reason is returned.
    std::optional<std::string> reopen();
    /// Waits, at most `limit`, until every queued line has been written.
    void flush(std::chrono::milliseconds limit);

    /// Bytes queued at the most before lines are dropped.
    static constexpr std::size_t queueCapacity = 1 << 20;

private:
    struct Output;
    static std::shared_ptr<Output> open(const std::string& path, std::string& error);

    const std::string path;
    std::mutex mutex;
    std::shared_ptr<Output> output;
};
