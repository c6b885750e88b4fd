#pragma once

#include "observe/Step.hpp"
#include "socks5/ConnectRequestRecord.hpp"
#include "socks5/Socks5.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace socks5
{
/// The server's half of a SOCKS5 dialogue (RFC 1928 with the user
/// name/password method of RFC 1929), from the greeting to a complete
/// request, without any I/O: it is fed the client's bytes and says what it
/// needs next. The session drives it with one loop; the fuzzer feeds it the
/// same way.
///
/// Messages are read by the lengths they carry, exactly: the dialogue never
/// asks for a byte beyond the message it is reading, so whatever the client
/// sends after its request stays for the relay. Each state is the session
/// step that reads or writes that part of the dialogue.
class ServerDialogue
{
public:
    struct Settings
    {
        /// Select "no authentication" when the client offers it.
        bool allowNoAuth = false;
        /// Read a greeting that offers several methods instead of refusing it.
        bool acceptMethodLists = false;
        /// A client whose first byte is not SOCKS5's version is passed on
        /// (Want::passOn) instead of refused.
        bool passOnOthers = false;
        /// Read a request that carries an IPv6 address instead of refusing
        /// it as an address type not supported.
        bool acceptIpv6 = false;
        /// Read a UDP ASSOCIATE request instead of refusing it as a command
        /// not supported.
        bool acceptUdp = false;
    };

    /// What the dialogue waits for.
    enum class Want
    {
        read,       ///< exactly need() bytes from the client: into input(), then received()
        send,       ///< output() to the client, then sent()
        checkLogin, ///< login() to be checked, then loginChecked()
        request,    ///< request() is complete: the dialogue has ended
        refuse,     ///< refused() says which message; reply() is the answer that says no, if any
        close,      ///< a message that is not SOCKS5 at all: close, with no reply
        passOn,     ///< not SOCKS5 (passOnOthers): taken() and what follows go elsewhere
    };

    /// Which message was refused.
    enum class Refused
    {
        greeting, ///< no method the server selects
        login,    ///< the credentials were refused
        request,  ///< a command or address type the server does not serve, or no SOCKS5 request
    };

    /// What the client asked for.
    struct Request
    {
        Command command = Command::connect;
        AddressType addressType = AddressType::domainName;
        /// The name, the IPv4 address as dotted decimal text or the IPv6
        /// address as its compressed text, and the port.
        ConnectRequestRecord destination;
        /// The address bytes of an IPv4 request.
        Ipv4Bytes ipv4{};
        /// The address bytes of an IPv6 request.
        Ipv6Bytes ipv6{};
    };

    explicit ServerDialogue(Settings settings);
    ~ServerDialogue();

    ServerDialogue(const ServerDialogue&) = delete;
    ServerDialogue& operator=(const ServerDialogue&) = delete;

    /// From now on the greeting may select "no authentication": the client
    /// has proved who it is another way (a verified certificate).
    void admitWithoutLogin() { settings.allowNoAuth = true; }

    Want want() const { return wants; }
    /// The step the dialogue is in: the one whose message it reads or writes.
    Step step() const { return state; }

    /// With Want::read: where the next need() bytes go; fill it, then call received().
    std::span<std::uint8_t> input() { return std::span(message).subspan(filled, needed); }
    std::size_t need() const { return needed; }
    /// The bytes asked for have arrived in input().
    void received();
    /// Takes bytes from the front of `bytes`, at most need() of them, and
    /// returns how many it took; a message that is complete moves the
    /// dialogue on. Takes none unless the dialogue wants to read.
    std::size_t feed(std::span<const std::uint8_t> bytes);

    /// With Want::send or Want::refuse: the bytes to write (empty for a
    /// refusal that gets no reply).
    std::span<const std::uint8_t> output() const { return std::span(reply).first(replySize); }
    /// The write of output() has completed.
    void sent();

    /// With Want::checkLogin: the whole user name/password request as it
    /// arrived (VER, ULEN, UNAME, PLEN, PASSWD).
    std::span<const std::uint8_t> login() const { return std::span(message).first(filled); }
    std::string_view userName() const;
    std::string_view password() const;
    /// Wipes the login's bytes (the password among them) once they have been
    /// taken for the check.
    void wipeLogin();
    /// The login has been checked; its bytes are wiped.
    void loginChecked(bool accepted);

    /// The bytes read so far of the message being read: with Want::passOn,
    /// all the client has sent that the dialogue took.
    std::span<const std::uint8_t> taken() const { return std::span(message).first(filled); }

    /// With Want::refuse.
    Refused refused() const { return refusal; }
    /// With Want::request.
    const Request& request() const { return asked; }

private:
    /// Asks for `size` more bytes of the message being read, in `step`; a
    /// part of no bytes is complete at once.
    void read(Step step, std::size_t size, bool restart);
    /// The part asked for is complete: the dialogue moves on.
    void take();
    void takeGreeting(GreetingDecision decision);
    void takeRequestHead();
    void takeRequestTail();
    void send(Step step, std::array<std::uint8_t, 2> bytes);
    void refuse(Refused which, std::span<const std::uint8_t> answer);

    Settings settings;
    Want wants = Want::read;
    Step state = Step::readClientVersion;
    /// The message being read: a greeting, a login or a request (the
    /// longest is a login: VER, ULEN, UNAME, PLEN, PASSWD).
    std::array<std::uint8_t, maxLoginSize> message;
    std::size_t filled = 0;
    std::size_t needed = greetingSize;
    std::array<std::uint8_t, failureReplySize> reply;
    std::size_t replySize = 0;
    Refused refusal = Refused::greeting;
    Request asked;
};
} // namespace socks5
