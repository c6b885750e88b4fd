/*
 * Advances a SOCKS5 server dialogue as a state machine that performs no reads or writes itself.
 * Incoming bytes collect in one buffer, and when the awaited part is complete, take() looks at the
 * current step and either asks for the next part, prepares an answer or leaves a wish for the
 * driver. The driver must do what want() says and then call the matching method: received() or
 * feed(), sent(), or loginChecked(). Later parts are found through length bytes read earlier, so
 * the parts of a message stay contiguous from offset zero.
 */
#include "socks5/ServerDialogue.hpp"

#include <algorithm>
#include <openssl/crypto.h>

namespace socks5
{
ServerDialogue::ServerDialogue(Settings settings) : settings(settings)
{
    // The message buffer is left as it is: every byte is written by a read
    // before it is looked at.
}

// The whole array is wiped, not just the first `filled` bytes, because that count restarts at zero
// for each new message.
ServerDialogue::~ServerDialogue()
{
    // A login may still be here when its session ended during the check.
    OPENSSL_cleanse(message.data(), message.size());
}

// The driver must have filled all of input() first; the count is taken on trust from `needed`.
void ServerDialogue::received()
{
    filled += needed;
    // Cleared before take(), which may set the size of the next part through read().
    needed = 0;
    take();
}

std::size_t ServerDialogue::feed(std::span<const std::uint8_t> bytes)
{
    if (wants != Want::read)
        return 0;
    // With 3 bytes needed and 10 offered, 3 are taken and 3 returned; the driver has to offer the
    // other 7 again.
    const std::size_t taken = std::min(bytes.size(), needed);
    std::copy_n(bytes.begin(), taken, message.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += taken;
    needed -= taken;
    if (needed == 0)
        take();
    return taken;
}

void ServerDialogue::sent()
{
    // refuse() leaves the step at the reading or checking one, so a completed refusal reaches the
    // default case and starts no new read.
    switch (state)
    {
    case Step::sendServerVersion:
        return read(Step::readLoginPassword, loginHeadSize, true);
    case Step::sendServerVersionNoAuth:
    case Step::sendAuthStatus:
        return read(Step::readConnectRequest, requestHeadSize, true);
    default:
        break; // a refusal's answer: the dialogue has ended
    }
}

std::string_view ServerDialogue::userName() const
{
    return {reinterpret_cast<const char*>(message.data()) + loginHeadSize, message[loginUserNameSize]};
}

std::string_view ServerDialogue::password() const
{
    // Needs the complete login. For 01 03 "bob" 02 "pw", PLEN is at 2 + 3 = 5 and the password is
    // the 2 bytes from 6.
    const std::size_t lengthAt = loginHeadSize + message[loginUserNameSize];
    return {reinterpret_cast<const char*>(message.data()) + lengthAt + 1, message[lengthAt]};
}

void ServerDialogue::wipeLogin()
{
    OPENSSL_cleanse(message.data(), filled);
    filled = 0;
}

void ServerDialogue::loginChecked(bool accepted)
{
    // Harmless if the driver has wiped the login already: `filled` is zero then.
    wipeLogin();
    if (!accepted)
    {
        const std::uint8_t failure[] = {authVersion, authFailure};
        return refuse(Refused::login, failure);
    }
    send(Step::sendAuthStatus, {authVersion, authSuccess});
}

void ServerDialogue::read(Step step, std::size_t size, bool restart)
{
    // Without a restart the new bytes are appended, which keeps the offsets of earlier parts
    // valid.
    if (restart)
        filled = 0;
    state = step;
    wants = Want::read;
    needed = size;
    // An empty password (PLEN 0) passes through here straight to the login check, with no read of
    // zero bytes.
    if (needed == 0)
        take();
}

void ServerDialogue::take()
{
    switch (state)
    {
    case Step::readClientVersion: {
        if (settings.passOnOthers && message[0] != version)
        {
            wants = Want::passOn;
            return;
        }
        const auto decision = decideGreeting(std::span(message).first<greetingSize>(), settings.allowNoAuth,
                                             settings.acceptMethodLists);
        // A list: the first method is here, the other NMETHODS - 1 follow it.
        if (decision == GreetingDecision::readMoreMethods)
            return read(Step::readClientMethods, message[greetingMethodCount] - 1u, false);
        return takeGreeting(decision);
    }
    case Step::readClientMethods:
        // The first method came with the greeting's head: for NMETHODS 3, `filled` is 5 and the
        // list is the 3 bytes from offset 2.
        return takeGreeting(decideMethodList(std::span(message).subspan(greetingFirstMethod, filled - greetingFirstMethod),
                                             settings.allowNoAuth));
    case Step::readLoginPassword:
        if (message[loginVersion] != authVersion)
        {
            wants = Want::close;
            return;
        }
        // UNAME, and the PLEN byte after it.
        return read(Step::readLoginUserName, message[loginUserNameSize] + 1u, false);
    case Step::readLoginUserName:
        // The previous read was ULEN + 1 bytes, so the last byte held is PLEN.
        return read(Step::readLoginPasswordBytes, message[filled - 1], false);
    case Step::readLoginPasswordBytes:
        state = Step::checkLogin;
        wants = Want::checkLogin;
        return;
    case Step::readConnectRequest:
        return takeRequestHead();
    case Step::readConnectRequestPart2:
    case Step::readConnectRequestPart2IpAddress:
        return takeRequestTail();
    default:
        return;
    }
}

void ServerDialogue::takeGreeting(GreetingDecision decision)
{
    switch (decision)
    {
    case GreetingDecision::userPassword:
        return send(Step::sendServerVersion, {version, static_cast<std::uint8_t>(Method::userPassword)});
    case GreetingDecision::noAuth:
        return send(Step::sendServerVersionNoAuth, {version, static_cast<std::uint8_t>(Method::noAuth)});
    case GreetingDecision::readMoreMethods: // the whole list is read already
    case GreetingDecision::refuse:
        break;
    }
    // A greeting with a wrong version also gets this answer when such clients are not passed on.
    const std::uint8_t noMethod[] = {version, static_cast<std::uint8_t>(Method::noAcceptable)};
    refuse(Refused::greeting, noMethod);
}

void ServerDialogue::takeRequestHead()
{
    const auto head = std::span(message).first<requestHeadSize>();
    // The head already holds LEN or the first address byte, so only the rest is asked for: a name
    // of 11 bytes needs 13 more, the name and the port.
    switch (decideRequestHead(head, settings.acceptIpv6, settings.acceptUdp))
    {
    case HeadDecision::domainName:
        return read(Step::readConnectRequestPart2, domainTailSize(head), false);
    case HeadDecision::ipv4:
        return read(Step::readConnectRequestPart2IpAddress, ipv4TailSize, false);
    case HeadDecision::ipv6:
        // The same step as IPv4: an address of fixed length, then the port.
        return read(Step::readConnectRequestPart2IpAddress, ipv6TailSize, false);
    case HeadDecision::unsupported:
    case HeadDecision::refuse:
        break;
    }
    // A head that is not SOCKS5 at all gets no reply; a command or address
    // type the server does not serve gets the one that says so.
    const auto answer = headRefusal(head, settings.acceptIpv6, settings.acceptUdp);
    if (!answer)
        return refuse(Refused::request, {});
    const auto bytes = buildFailureReply(*answer);
    refuse(Refused::request, bytes);
}

void ServerDialogue::takeRequestTail()
{
    const auto tail = std::span(message).subspan(requestHeadSize, filled - requestHeadSize);
    // The head was accepted before the tail was read, so this byte is one of the served commands.
    asked.command = static_cast<Command>(message[1]);
    // IPv4 and IPv6 share a step, so only ATYP, still in the buffer, tells them apart below.
    if (state == Step::readConnectRequestPart2)
    {
        asked.addressType = AddressType::domainName;
        asked.destination = decodeDomainTail(tail);
    }
    else if (message[requestAddressType] == static_cast<std::uint8_t>(AddressType::ipv6))
    {
        asked.addressType = AddressType::ipv6;
        asked.destination =
            decodeIpv6Tail(message[requestFirstAddressByte], tail.first<ipv6TailSize>(), asked.ipv6);
    }
    else
    {
        asked.addressType = AddressType::ipv4;
        asked.destination =
            decodeIpv4Tail(message[requestFirstAddressByte], tail.first<ipv4TailSize>(), asked.ipv4);
    }
    wants = Want::request;
}

void ServerDialogue::send(Step step, std::array<std::uint8_t, 2> bytes)
{
    // sent() uses this step to choose which message to read next.
    state = step;
    wants = Want::send;
    std::copy(bytes.begin(), bytes.end(), reply.begin());
    replySize = bytes.size();
}

void ServerDialogue::refuse(Refused which, std::span<const std::uint8_t> answer)
{
    // The step is left unchanged, so step() still tells where the dialogue was refused.
    wants = Want::refuse;
    refusal = which;
    std::copy(answer.begin(), answer.end(), reply.begin());
    replySize = answer.size();
}
} // namespace socks5
