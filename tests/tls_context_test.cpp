// The server's TLS context as clients meet it: certificates asked of clients
// and why they are refused, two server certificates side by side, and
// session tickets sealed with keys from a file. One accepted loopback
// connection per handshake, the server's stream driven by the test, a
// blocking OpenSSL client on the other end.
#include "common/StartupError.hpp"
#include "net/ClientCertificate.hpp"
#include "net/TlsStream.hpp"
#include "server/TicketKeys.hpp"
#include "server/TlsContext.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Subprocess.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace
{
std::string certFile(const std::string& name)
{
    return testCertDir() + "/" + name;
}

// The baseline of every context here: one certificate with its key and the DH file. Client CA,
// revocation list, second certificate and ticket keys stay unset until a test adds them.
TlsFiles serverFiles()
{
    return TlsFiles{certFile("server.crt"), certFile("server.key"), certFile("dh2048.pem")};
}

// A file that cannot be opened reads as empty text, without an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

/// What one handshake came to, seen from both ends.
struct Handshake
{
    error_code serverError;
    // True only when the client's handshake succeeded and the server then stayed silent for a
    // short while; see handshake().
    bool clientDone = false;
    bool resumed = false;
    /// Why the server refused the client's certificate; empty: it did not.
    std::string refusal;
    /// The client's certificate as the server saw it (or refused it).
    clientcert::Description certificate;
    /// Key type of the certificate the server presented.
    int serverKeyType = EVP_PKEY_NONE;
    /// The client's session, to offer on the next connection; freed with the object.
    SSL_SESSION* session = nullptr;

    Handshake() = default;
    // The member initialisers run before the assignment, so the swap in it leaves `other` with a
    // null session.
    Handshake(Handshake&& other) noexcept { *this = std::move(other); }
    Handshake& operator=(Handshake&& other) noexcept
    {
        serverError = other.serverError;
        clientDone = other.clientDone;
        resumed = other.resumed;
        refusal = std::move(other.refusal);
        certificate = std::move(other.certificate);
        serverKeyType = other.serverKeyType;
        // A swap keeps one owner for each session: the one held here so far passes to `other` and
        // is freed with it.
        std::swap(session, other.session);
        return *this;
    }
    ~Handshake() { SSL_SESSION_free(session); }
};

class TlsContextTest : public ::testing::Test
{
protected:
    TlsContextTest() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    // Plays both ends of one connection: the blocking client on its own thread, the server by
    // running `io` on this one. They must run at the same time, since each waits for the other's
    // messages. The outcome is gathered from both TLS objects once the client's thread has ended.
    Handshake handshake(ssl::context& context, const TlsHello& hello = {})
    {
        TlsStream server(io, context);
        // Connecting before the accept does not block: the listening socket's backlog completes
        // the TCP connection.
        TlsClient client(acceptor.local_endpoint().port());
        Handshake result;
        if (!client.connected())
            return result;
        acceptor.accept(server.lowest_layer());
        std::thread handshaker([&] {
            result.clientDone = client.handshake(hello);
            // A client that was refused hears of it with its first read in
            // TLS 1.3; one that was not reads nothing and goes on.
            if (result.clientDone)
            {
                // In TLS 1.3 the client's handshake returns before the server has judged its
                // certificate, so silence is what proves acceptance: a timeout keeps clientDone
                // true, an alert or an end clears it. The same read takes in the TLS 1.3 session
                // tickets, which arrive after the handshake and which the resumption tests need.
                // Each accepted handshake therefore takes at least these 200 ms.
                client.setTimeout(std::chrono::milliseconds(200));
                Bytes ignored;
                if (client.readExact(1, ignored) != TlsClient::End::timeout)
                    result.clientDone = false;
            }
        });
        std::optional<error_code> ended;
        // The handler runs inside run_for below, on this thread, so `ended` needs no lock.
        server.async_handshake([&](const error_code& ec) { ended = ec; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended && std::chrono::steady_clock::now() < deadline)
        {
            // An io_context that has run out of work stays stopped, and run_for would return at
            // once. The restart also lets one test run many handshakes on the same `io`. Slices of
            // 10 ms keep the deadline in view.
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        // The thread writes result.clientDone and uses `client`, so neither may be read before the
        // join. The client's socket time limits keep this wait finite.
        handshaker.join();
        // A handshake still open at the deadline counts as an error, never as a success.
        result.serverError = ended.value_or(asio::error::timed_out);
        SSL* ssl = server.native_handle();
        result.refusal = clientcert::refusal(ssl, result.serverError).text;
        X509* peer = SSL_get0_peer_certificate(ssl);
        // When the connection holds no accepted certificate, the refused one is described instead,
        // so a test can identify the client after either outcome.
        result.certificate = clientcert::describe(peer != nullptr ? peer : clientcert::refusedCertificate(ssl));
        result.resumed = client.resumed();
        if (client.ssl() != nullptr)
        {
            if (X509* presented = SSL_get0_peer_certificate(client.ssl()))
                result.serverKeyType = EVP_PKEY_get_base_id(X509_get0_pubkey(presented));
        }
        // `result` now owns this session and frees it. The client's connection still refers to the
        // same object, which is why the way it closes below matters to a session already taken.
        result.session = client.session();
        // A client that ends without a closure alert leaves its session
        // unfit to resume.
        if (result.clientDone)
            client.closeNotifyAndClose();
        server.lowest_layer().close();
        return result;
    }

    asio::io_context io;
    tcp::acceptor acceptor;
    TempDir dir;
};

// Each row pairs a client certificate with one of four contexts that share a CA and differ only in
// their revocation lists. A certificate accepted by one context and refused by another, such as
// client-bob, shows that the list made the difference.
TEST_F(TlsContextTest, AClientCertificateIsAcceptedOrRefusedForItsReason)
{
    TlsFiles files = serverFiles();
    files.clientCa = certFile("ca.crt");
    files.clientCrl = certFile("client.crl");
    ssl::context withCrl = makeServerContext(files);
    files.clientCrl = certFile("client-chain.crl");
    ssl::context withChainCrls = makeServerContext(files);
    files.clientCrl = certFile("client-chain-revoked.crl");
    ssl::context withIntermediateRevoked = makeServerContext(files);
    // With an empty path no revocation list is loaded, while the client CA stays: certificates are
    // still asked for and verified.
    files.clientCrl.clear();
    ssl::context withoutCrl = makeServerContext(files);

    // A chain far beyond any real one: the client's certificate and the CA's,
    // again and again.
    std::string huge = readFile(certFile("client.crt"));
    // 201 certificates in all. The first is still client.crt, which the same context accepts on
    // its own, so the length added here is the only ground for a refusal.
    for (int i = 0; i < 200; ++i)
        huge += readFile(certFile("ca.crt"));
    const std::string hugeChain = dir.write("huge.crt", huge);

    const struct
    {
        const char* name; // nullptr: none presented
        // A reference, because the rows share four contexts and an ssl::context cannot be copied.
        ssl::context& context;
        const char* refusal; // "": accepted
        int maxVersion = 0;
        std::string chain = {};
    } cases[] = {
        {"client", withCrl, ""},
        {"client", withCrl, "", TLS1_2_VERSION},
        {nullptr, withCrl, "none presented"},
        {nullptr, withCrl, "none presented", TLS1_2_VERSION},
        {"client-other", withCrl, "unknown issuer"},
        // No extended key usage at all: fit for any purpose.
        {"issued", withCrl, ""},
        {"client-serveronly", withCrl, "not for client authentication"},
        {"client-expired", withCrl, "expired"},
        {"client-bob", withCrl, "revoked"},
        {"client-bob", withoutCrl, ""},
        {"client", withCrl, "chain too large", 0, hugeChain},
        // Below intermediate CAs: two are followed, five are too many. Each
        // certificate of the chain is looked up in its issuer's list: the
        // list of ca.crt alone says nothing of the intermediates' ones, and
        // an intermediate revoked takes every certificate below it along.
        {"client-chained", withoutCrl, ""},
        {"client-chained", withCrl, "no revocation list for its issuer"},
        {"client-chained", withChainCrls, ""},
        {"client-chained", withIntermediateRevoked, "revoked"},
        {"client-chained", withIntermediateRevoked, "revoked", TLS1_2_VERSION},
        {"client", withChainCrls, ""},
        {"client-bob", withChainCrls, "revoked"},
        {"client-deep", withoutCrl, "chain too long"},
    };
    for (const auto& c : cases)
    {
        const std::string name = c.name ? c.name : "none";
        SCOPED_TRACE(name + (c.maxVersion == TLS1_2_VERSION ? " over TLS 1.2" : "") +
                     (c.chain.empty() ? "" : " with a huge chain"));
        // For a row without a name these paths are built from "none" but never reach the hello, so
        // no such files are needed.
        const std::string chain = c.chain.empty() ? certFile(name + ".crt") : c.chain;
        const std::string key = certFile(name + ".key");
        TlsHello hello{.maxVersion = c.maxVersion};
        if (c.name)
        {
            // TlsHello keeps bare pointers: `chain` and `key` must live until handshake() returns.
            hello.certificate = chain.c_str();
            hello.key = key.c_str();
        }
        const Handshake result = handshake(c.context, hello);
        EXPECT_EQ(result.refusal, c.refusal) << result.serverError.message();
        EXPECT_EQ(!result.serverError, *c.refusal == '\0') << result.serverError.message();
        // The two ends must agree with the table: an empty refusal asks for success on both, a
        // text such as "expired" for failure on both. Over TLS 1.3 the client's half of this rests
        // on the read that follows its handshake.
        EXPECT_EQ(result.clientDone, *c.refusal == '\0');
        // The access log names the certificate, accepted or refused.
        if (c.name && c.chain.empty())
        {
            const auto expected = clientcert::describeFile(certFile(name + ".crt"));
            EXPECT_EQ(result.certificate.sha256, expected.sha256);
            EXPECT_EQ(result.certificate.subject, expected.subject);
            // 32 bytes of SHA-256 make 64 hex digits. The check also rules out that the comparison
            // above passed on two empty strings.
            EXPECT_EQ(result.certificate.sha256.size(), 64u);
        }
    }

    // The loop compares one description with another, which would agree even if both were wrong;
    // here the texts themselves are pinned, the identity being the bare name without "CN=".
    const auto alice = clientcert::describeFile(certFile("client.crt"));
    EXPECT_EQ(alice.identity, "alice");
    EXPECT_EQ(alice.subject, "CN=alice");
}

// The client has a certificate ready and would present it if asked, so an empty digest on the
// server's side shows that no request was made.
TEST_F(TlsContextTest, WithoutAClientCaNoCertificateIsAskedFor)
{
    ssl::context context = makeServerContext(serverFiles());
    const std::string chain = certFile("client.crt");
    const std::string key = certFile("client.key");
    const Handshake result = handshake(context, {.certificate = chain.c_str(), .key = key.c_str()});
    EXPECT_FALSE(result.serverError) << result.serverError.message();
    EXPECT_EQ(result.certificate.sha256, "");
    EXPECT_EQ(result.refusal, "");
}

// The first two rows can check either kind and must get the ECDSA certificate, which pins the
// preference. RSA is expected only where the client's offer leaves no other choice.
TEST_F(TlsContextTest, TwoCertificatesServeEachClientTheOneItCanCheck)
{
    TlsFiles files = serverFiles();
    files.secondChain = certFile("server-rsa.crt");
    files.secondKey = certFile("server-rsa.key");
    ssl::context both = makeServerContext(files);
    // A TLS 1.2 cipher names the kind of signature, so ECDHE-RSA alone forces the RSA certificate.
    // TLS 1.3 suites do not, which is why that row caps the version and the uncapped ones steer by
    // signature algorithms.
    const struct
    {
        TlsHello hello;
        int keyType;
    } cases[] = {
        {{}, EVP_PKEY_EC},
        {{.maxVersion = TLS1_2_VERSION}, EVP_PKEY_EC},
        {{.sigalgs = "rsa_pss_rsae_sha256:rsa_pkcs1_sha256"}, EVP_PKEY_RSA},
        {{.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-RSA-AES128-GCM-SHA256"}, EVP_PKEY_RSA},
        {{.sigalgs = "ecdsa_secp256r1_sha256"}, EVP_PKEY_EC},
    };
    for (const auto& c : cases)
    {
        const Handshake result = handshake(both, c.hello);
        EXPECT_FALSE(result.serverError) << result.serverError.message();
        EXPECT_EQ(result.serverKeyType, c.keyType) << (c.hello.sigalgs ? c.hello.sigalgs : "")
                                                   << (c.hello.ciphers ? c.hello.ciphers : "");
    }

    const struct
    {
        const char* chain;
        const char* key;
        std::string says;
    } refused[] = {
        // Two of one key type: the second would take the first one's place.
        {"issued.crt", "issued.key",
         "--cert '" + certFile("issued.crt") +
             "': the same key type as the first certificate; the second must be of the other (ECDSA and RSA)"},
        // The first certificate's key, which would go to the first one.
        {"server-rsa.crt", "server.key",
         "--key '" + certFile("server.key") + "': not the key of --cert '" + certFile("server-rsa.crt") + "'"},
    };
    for (const auto& r : refused)
    {
        // Only the second pair changes; the first certificate stays the valid one from above, so
        // the refusal must come from the second.
        files.secondChain = certFile(r.chain);
        files.secondKey = certFile(r.key);
        try
        {
            // The context is thrown away: what counts is that building it throws. If it returns,
            // the next line records the failure.
            makeServerContext(files);
            ADD_FAILURE() << r.says << ": taken";
        }
        catch (const StartupError& e)
        {
            EXPECT_EQ(std::string(e.what()), r.says);
        }
    }
}

/// The base64 of 80 bytes, each `fill`.
std::string keyLine(unsigned char fill)
{
    std::string raw(TicketKeys::keySize, static_cast<char>(fill));
    // Room for the text and the terminator that EVP_EncodeBlock adds: 80 bytes give 4 * (82 / 3) +
    // 1 = 4 * 27 + 1 = 109.
    std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    // The returned size, 108 here, leaves out the terminator, so the resize drops it.
    encoded.resize(static_cast<std::size_t>(size));
    return encoded;
}

TEST(TicketKeysTest, AFileIsReadLineByLine)
{
    const std::string a = keyLine(0xA1), b = keyLine(0xB2);
    // The malformed rows fail in different ways. Cutting a line to 104 characters leaves 26 whole
    // groups, valid base64 of only 78 bytes; the added "=" makes a line too long; the "!" keeps
    // the length but is no base64 character. The accepted rows cover comments, blank lines,
    // trailing blanks, CRLF and a last line without an end.
    const struct
    {
        std::string content;
        std::size_t keys;  // 0: refused
        const char* says;  // the refusal, after the file's name
        // The byte that fills the first key of the content: 0xA1 for `a`, and 0xB2 in the row
        // where `b` comes first.
        unsigned char first = 0xA1;
    } cases[] = {
        {a + "\n", 1, ""},
        {"# rotated 2026-12-18\n\n" + b + "\r\n" + a, 2, "", 0xB2},
        {a + "  \n" + b + "\t\n", 2, ""},
        {"", 0, ": no key in it"},
        {"# only a comment\n", 0, ": no key in it"},
        {a + "\n" + a.substr(0, 104) + "\n", 0, ": line 2: expected"},
        {a + "=", 0, ": line 1: expected"},
        {"!" + a.substr(1), 0, ": line 1: expected"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.content);
        try
        {
            const TicketKeys keys = TicketKeys::parse(c.content, "ticket key file 'k'");
            // A row meant to be refused expects 0 keys, so it fails here if parse() accepts it.
            EXPECT_EQ(keys.keys().size(), c.keys);
            // All bytes of a test key are equal, so the first byte of its name tells which line it
            // came from.
            EXPECT_EQ(keys.keys().front().name[0], c.first) << "the first line seals";
        }
        catch (const StartupError& e)
        {
            EXPECT_EQ(c.keys, 0u);
            const std::string expected = std::string("ticket key file 'k'") + c.says;
            // The rows for malformed lines stop at "expected" and share the rest of the message,
            // which is added here; the others are compared as they stand.
            const bool malformed = expected.ends_with("expected");
            EXPECT_EQ(std::string(e.what()),
                      malformed ? expected + " the base64 of 80 bytes (openssl rand 80 | base64 -w0)" : expected);
        }
    }

    // Like the users file: no one but its owner may read it.
    TempDir dir;
    const std::string path = dir.write("keys", a + "\n");
    ::chmod(path.c_str(), 0640);
    try
    {
        TicketKeys::load(path);
        ADD_FAILURE() << "a file the group may read was taken";
    }
    catch (const StartupError& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "ticket key file '" + path + "': readable by others than its owner (chmod 600)");
    }
    ::chmod(path.c_str(), 0600);
    // The same content loads once the mode is 0600, so the permissions alone caused the refusal.
    EXPECT_EQ(TicketKeys::load(path).keys().size(), 1u);
}

// The ticket's bytes still belong to the session, so they are copied out to be compared.
std::string ticketOf(const SSL_SESSION* session)
{
    const unsigned char* ticket = nullptr;
    std::size_t size = 0;
    SSL_SESSION_get0_ticket(session, &ticket, &size);
    return std::string(reinterpret_cast<const char*>(ticket), size);
}

// Two contexts stand for two server instances. A full handshake with the first yields a session,
// which is then offered to the second; whether it resumes depends on the ticket keys and
// revocation lists the two were given.
TEST_F(TlsContextTest, ASessionResumesOnAnyInstanceThatSharesTheKeys)
{
    // The mode is set before the path is handed out, because a key file that others may read is
    // refused.
    auto keyFile = [&](const std::string& name, const std::string& content) {
        const std::string path = dir.write(name, content);
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const std::string a = keyLine(0xA1), b = keyLine(0xB2);
    const std::string onlyA = keyFile("a", a + "\n");
    const std::string onlyB = keyFile("b", b + "\n");
    // The state midway through a rotation: the new key `b` seals, while tickets sealed with `a`
    // can still be opened.
    const std::string rotated = keyFile("ba", b + "\n" + a + "\n");
    const std::string crl = certFile("client.crl");
    const std::string sameCrl = dir.write("same.crl", readFile(crl)); // the same list, another file
    const std::string chain = certFile("client.crt");
    const std::string key = certFile("client.key");

    // Empty `keys` leaves the context to its own key. A revocation list also switches client
    // certificates on, since the CA is set along with it.
    auto context = [&](const std::string& keys, const std::string& revocations = {}) {
        TlsFiles files = serverFiles();
        files.ticketKeys = keys;
        if (!revocations.empty())
        {
            files.clientCa = certFile("ca.crt");
            files.clientCrl = revocations;
        }
        return makeServerContext(files);
    };
    const struct
    {
        const char* what;
        std::string first, second;
        std::string firstCrl = {}, secondCrl = {};
        bool resumed;
    } cases[] = {
        {"one key file on both", onlyA, onlyA, {}, {}, true},
        {"no key file: each instance its own key", {}, {}, {}, {}, false},
        {"other keys", onlyA, onlyB, {}, {}, false},
        {"a new key first, the old one still opens", onlyA, rotated, {}, {}, true},
        {"client certificates, the same lists", onlyA, onlyA, crl, sameCrl, true},
    };
    for (const bool tls13 : {false, true})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (tls13 ? ", TLS 1.3" : ", TLS 1.2"));
            // Both contexts are new in each turn, so `second` has never met the session and can
            // know it only through the ticket.
            ssl::context first = context(c.first, c.firstCrl);
            ssl::context second = context(c.second, c.secondCrl);
            TlsHello hello{.maxVersion = tls13 ? 0 : TLS1_2_VERSION};
            if (!c.firstCrl.empty())
            {
                hello.certificate = chain.c_str();
                hello.key = key.c_str();
            }
            const Handshake full = handshake(first, hello);
            ASSERT_FALSE(full.serverError) << full.serverError.message();
            ASSERT_NE(full.session, nullptr);
            // Borrowed, not handed over: `full` keeps ownership and must outlive the second
            // handshake.
            hello.session = full.session;
            const Handshake again = handshake(second, hello);
            // A ticket that cannot be opened is no error. The server falls back to a full
            // handshake, so the rows that do not resume must succeed as well.
            EXPECT_FALSE(again.serverError) << again.serverError.message();
            EXPECT_EQ(again.resumed, c.resumed);
            // A TLS 1.3 ticket is used once: a resumed client gets a new one.
            if (tls13 && again.resumed)
            {
                EXPECT_NE(ticketOf(again.session), ticketOf(full.session));
            }
        }
}

/// ca.crt's key and certificate, to issue from in a test.
struct TestCa
{
    TestCa()
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(certFile("ca.crt").c_str(), "r"), BIO_free);
        certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
        // The reset closes ca.crt and reuses the holder for the key file.
        in.reset(BIO_new_file(certFile("ca.key").c_str(), "r"));
        key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
    }
    ~TestCa()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    // The destructor frees both raw pointers, so a copy would free them twice.
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    /// A client certificate valid from a minute ago for `seconds` more,
    /// written with its key to PATH.crt and PATH.key.
    void issueClient(const std::string& path, long seconds) const
    {
        EVP_PKEY* clientKey = EVP_EC_gen("P-256");
        X509* client = X509_new();
        // The field counts from zero: 2 means X.509 version 3, the one that allows the extension
        // added below.
        X509_set_version(client, 2);
        // Far from the serial numbers the CA's list revokes.
        ASN1_INTEGER_set(X509_get_serialNumber(client), 0x7000000 + static_cast<long>(std::time(nullptr) % 0xFFFFFF));
        // Starting a minute back keeps the certificate from being "not yet valid" at its first
        // use.
        X509_gmtime_adj(X509_getm_notBefore(client), -60);
        X509_gmtime_adj(X509_getm_notAfter(client), seconds);
        X509_set_pubkey(client, clientKey);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(client), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("grace"), -1, -1, 0);
        // Must equal the CA's subject, since that is how a verifier finds the issuer.
        X509_set_issuer_name(client, X509_get_subject_name(certificate));
        X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "clientAuth");
        // The certificate takes a copy of the extension, so the original is freed right after.
        X509_add_ext(client, usage, -1);
        X509_EXTENSION_free(usage);
        // Signed last, because the signature covers every field set above; a later change would
        // invalidate it.
        X509_sign(client, key, EVP_sha256());
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file((path + ".crt").c_str(), "w"), BIO_free);
        PEM_write_bio_X509(out.get(), client);
        // Replacing the BIO flushes and closes the .crt file before the key file is written.
        out.reset(BIO_new_file((path + ".key").c_str(), "w"));
        PEM_write_bio_PrivateKey(out.get(), clientKey, nullptr, nullptr, 0, nullptr, nullptr);
        X509_free(client);
        EVP_PKEY_free(clientKey);
    }

    /// A list that revokes nothing, next updated `seconds` from now.
    void writeList(const std::string& path, long seconds) const
    {
        X509_CRL* list = X509_CRL_new();
        X509_CRL_set_version(list, X509_CRL_VERSION_2);
        // A list applies to the certificates of the issuer it names, so this has to be the CA's
        // own subject.
        X509_CRL_set_issuer_name(list, X509_get_subject_name(certificate));
        // Given a null pointer, this allocates the time object. Both setters copy it, so one
        // object serves for the two dates and is freed once.
        ASN1_TIME* time = X509_gmtime_adj(nullptr, -60);
        X509_CRL_set1_lastUpdate(list, time);
        // Counted from now, not from the value already held: with 4 seconds the list ends at now +
        // 4, not at now - 60 + 4.
        X509_gmtime_adj(time, seconds);
        X509_CRL_set1_nextUpdate(list, time);
        ASN1_TIME_free(time);
        X509_CRL_sign(list, key, EVP_sha256());
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), BIO_free);
        PEM_write_bio_X509_CRL(out.get(), list);
        X509_CRL_free(list);
    }

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

TEST_F(TlsContextTest, AResumedSessionLastsNoLongerThanTheCertificateAndTheListItWasVerifiedWith)
{
    // A resumed session is not verified again: it must not outlive what its
    // full handshake verified, nor may the tickets of its resumptions (TLS
    // 1.3 gives a resumed client new ones), made half-way through here.
    constexpr long lifetime = 4;
    // Taken before anything is issued, so the rounds fall at about 0, 2 and 5 seconds of a
    // lifetime of 4: full handshakes, resumptions while all is valid, and attempts after the end.
    // The handshakes of a round run one after another and must finish before the lifetime is over.
    const auto start = std::chrono::steady_clock::now();
    const TestCa ca;
    const std::string shortCertificate = dir.path() + "/grace";
    ca.issueClient(shortCertificate, lifetime);
    const std::string shortList = dir.path() + "/short.crl";
    ca.writeList(shortList, lifetime);

    TlsFiles files = serverFiles();
    files.clientCa = certFile("ca.crt");
    files.clientCrl = certFile("client.crl");
    // Each context isolates one limit: here the list outlasts the short certificate, while
    // `listEnding` pairs the short list with a client certificate that outlasts it.
    ssl::context longList = makeServerContext(files);
    files.clientCrl = shortList;
    ssl::context listEnding = makeServerContext(files);
    const std::string alice = certFile("client");
    struct Case
    {
        const char* what;
        ssl::context& context;
        std::string client;
        const char* refusal;
        int maxVersion;
        // The newest session of the case, carried from round to round.
        Handshake latest = {};
    } cases[] = {
        {"an expiring certificate, TLS 1.3", longList, shortCertificate, "expired", 0},
        {"an expiring certificate, TLS 1.2", longList, shortCertificate, "expired", TLS1_2_VERSION},
        {"an ending list, TLS 1.3", listEnding, alice, "bad certificate: CRL has expired", 0},
        {"an ending list, TLS 1.2", listEnding, alice, "bad certificate: CRL has expired", TLS1_2_VERSION},
    };
    // The strings come in by reference because the hello keeps pointers into them; a temporary
    // passed here would leave it pointing at freed memory.
    auto hello = [](const Case& c, const std::string& chain, const std::string& key) {
        return TlsHello{.maxVersion = c.maxVersion, .certificate = chain.c_str(), .key = key.c_str()};
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string chain = c.client + ".crt", key = c.client + ".key";
        c.latest = handshake(c.context, hello(c, chain, key));
        ASSERT_FALSE(c.latest.serverError) << c.latest.serverError.message();
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(lifetime / 2));
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string chain = c.client + ".crt", key = c.client + ".key";
        TlsHello again = hello(c, chain, key);
        again.session = c.latest.session;
        Handshake resumed = handshake(c.context, again);
        EXPECT_TRUE(resumed.resumed);
        // The last round must offer the session from this resumption, not the first one. In TLS
        // 1.3 it carries a ticket made at half-time, which would last too long if its lifetime
        // were counted afresh.
        if (resumed.session != nullptr)
            c.latest = std::move(resumed);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(lifetime + 1));
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string chain = c.client + ".crt", key = c.client + ".key";
        TlsHello late = hello(c, chain, key);
        late.session = c.latest.session;
        const Handshake result = handshake(c.context, late);
        // Both checks are needed: the first shows that the old session no longer counts, the
        // second that the client was then verified in full and refused for the limit that ran out.
        EXPECT_FALSE(result.resumed);
        EXPECT_EQ(result.refusal, c.refusal);
    }
}

// Both contexts share a key file, so `after` can open the tickets `before` sealed. Only the
// content of the revocation list differs, which leaves it as the one reason not to resume.
TEST_F(TlsContextTest, ARevocationListThatChangesEndsResumption)
{
    // After a reload with a new list, a ticket sealed before does not spare
    // its client the check.
    const std::string keys = dir.write("keys", keyLine(0xA1) + "\n");
    ::chmod(keys.c_str(), 0600);
    // Doubling the text changes the content but not what is revoked, so the client stays
    // acceptable. The earlier test covers the reverse, the same content under another file name,
    // where resumption goes on.
    std::string otherList = readFile(certFile("client.crl"));
    otherList += readFile(certFile("client.crl")); // another content, the same revocations
    const std::string newer = dir.write("newer.crl", otherList);
    TlsFiles files = serverFiles();
    files.ticketKeys = keys;
    files.clientCa = certFile("ca.crt");
    files.clientCrl = certFile("client.crl");
    ssl::context before = makeServerContext(files);
    files.clientCrl = newer;
    ssl::context after = makeServerContext(files);
    const std::string chain = certFile("client.crt");
    const std::string key = certFile("client.key");
    // The one session is offered twice below, which suits TLS 1.2; a TLS 1.3 ticket is used once.
    TlsHello hello{.maxVersion = TLS1_2_VERSION, .certificate = chain.c_str(), .key = key.c_str()};
    const Handshake full = handshake(before, hello);
    ASSERT_FALSE(full.serverError) << full.serverError.message();
    hello.session = full.session;
    // The control: the session does resume where the list is unchanged, so the failure to resume
    // below cannot lie in the session itself.
    EXPECT_TRUE(handshake(before, hello).resumed);
    const Handshake reloaded = handshake(after, hello);
    // Losing resumption costs the client no more than a full handshake, in which it passes the new
    // list.
    EXPECT_FALSE(reloaded.serverError) << reloaded.serverError.message();
    EXPECT_FALSE(reloaded.resumed);
}
} // namespace
