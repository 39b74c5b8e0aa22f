// ParseRequest over one end of a socketpair, the client's bytes arriving in
// pieces. Input: a count of cut points (0..7), that many gaps (1..256 bytes
// each), then the bytes the client sends. The same bytes sent in one piece
// must give the same record: the result must not depend on how bytes arrive.
// The record's Host value then goes to the redirect host builder as the
// router gives it: what it builds stays one authority, never a byte more.
// Inputs are at most a few tens of KiB (-max_len), well inside a socket's
// buffer, so one piece can be sent whole before the parse.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/http/request.h"
#include "server/http/socket_io.h"
#include "server/http/url_host.h"
#include "server/config/server_config.h"
#include "server/diagnostics/diagnostics.h"

namespace {

using kelvo::fuzz::InputReader;

constexpr int kMaxPieces = 8;
constexpr const char* kConfiguredHost = "www.example.com";
constexpr const char* kConfiguredUrlHost = "www.example.com:8080";

bool IsAuthorityByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
}

// The host part of a redirect's Location: the Host value as sent, or the
// configured name and port; either way nothing that could end the Location
// line, add a header or leave the authority.
std::string CheckRedirectHost(const kelvo::RequestInfo& request)
{
    kelvo::UrlHost host = kelvo::BuildUrlHost(request.host.view());
    FUZZ_CHECK(!host.empty());
    for (char c : host.view()) FUZZ_CHECK(IsAuthorityByte(c));
    FUZZ_CHECK(host.view() == request.host.view() || host.view() == kConfiguredUrlHost);
    return std::string(host.view());
}

// Sends each piece once the server has taken the one before, so the
// server's receives see the pieces one by one; then ends the stream so an
// incomplete request ends at once instead of waiting for the time limit.
void SendPieces(int fd, const std::vector<std::string_view>& pieces, const std::atomic<bool>& parsed)
{
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        while (!piece.empty()) {
            ssize_t sent = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            piece.remove_prefix(static_cast<std::size_t>(sent));
        }
        while (i + 1 < pieces.size()) {
            int unread = 0;
            if (parsed.load() || ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) break;
            std::this_thread::yield();
        }
    }
    shutdown(fd, SHUT_WR);
}

std::string Describe(kelvo::ParseResult result, const kelvo::RequestInfo& request)
{
    std::string text = "result=" + std::to_string(static_cast<int>(result));
    auto add = [&](const char* name, std::string_view value) {
        text.append(" ").append(name).append("=[").append(value).append("]");
    };
    add("method", request.method);
    add("uri", request.uri);
    add("protocol", request.protocol);
    add("date", request.date);
    add("mimeVersion", request.mimeVersion);
    add("pragma", request.pragma);
    add("authorization", request.authorization);
    add("from", request.from);
    add("ifModifiedSince", request.ifModifiedSince);
    add("referer", request.referer);
    add("userAgent", request.userAgent);
    add("contentEncoding", request.contentEncoding);
    add("contentType", request.contentType);
    add("contentLengthText", request.contentLengthText);
    add("connection", request.connection);
    add("userName", request.userName);
    add("host", request.host);
    add("redirectHost", CheckRedirectHost(request));
    text.append(" contentLength=").append(std::to_string(request.contentLength));
    add("body", std::string_view(request.body.data(), request.body.size()));
    return text;
}

std::string Parse(const std::vector<std::string_view>& pieces)
{
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    FUZZ_CHECK(kelvo::SetSocketNonBlocking(fds[0]) == 0);
    // Exactly the worker's buffer: a byte written past it shows.
    auto buffer = std::make_unique<char[]>(kelvo::kReceiveBufferSize);
    kelvo::ConnectionContext context;
    context.buffer = buffer.get();
    context.bufferSize = static_cast<std::int32_t>(kelvo::kReceiveBufferSize);
    context.socket = fds[0];

    std::atomic<bool> parsed{false};
    auto request = std::make_unique<kelvo::RequestInfo>();
    kelvo::ParseResult result;
    if (pieces.size() <= 1) {
        // One piece fits the socket's buffer: send it all, then parse.
        SendPieces(fds[1], pieces, parsed);
        result = kelvo::ParseRequest(context, *request);
    } else {
        std::thread client(SendPieces, fds[1], std::cref(pieces), std::cref(parsed));
        result = kelvo::ParseRequest(context, *request);
        parsed.store(true);
        // Unblocks a client still sending what the parser never read.
        shutdown(fds[0], SHUT_RDWR);
        client.join();
    }
    close(fds[0]);
    close(fds[1]);

    FUZZ_CHECK(result >= kelvo::kParseDropped && result <= kelvo::kParseNotImplemented);
    if (result == kelvo::kParseFullRequest) {
        FUZZ_CHECK(request->body.size() <= kelvo::kMaxBodyInMemory);
        FUZZ_CHECK(request->body.size() + request->bodyUnread == request->contentLength);
        FUZZ_CHECK(request->contentLength <= kelvo::kMaxRequestBody);
    } else {
        // Only a full request carries a body.
        FUZZ_CHECK(request->body.empty());
    }
    // A refused request must not keep the connection.
    if (result == kelvo::kParseBadRequest || result == kelvo::kParseNotImplemented)
        FUZZ_CHECK(request->connection.empty());
    return Describe(result, *request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kelvo::SetDiagnosticFilePath("/dev/null");
    // Every stream ends with the client's shutdown; this only bounds a stall.
    kelvo::SetSocketWaitMs(2000);
    kelvo::Settings().hostName.Assign(kConfiguredHost);
    kelvo::Settings().portNumber = 8080;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputReader input(data, size);
    int cuts = input.Byte() % kMaxPieces;
    std::vector<std::size_t> gaps;
    for (int i = 0; i < cuts; ++i) gaps.push_back(static_cast<std::size_t>(input.Byte()) + 1);
    std::string_view stream = input.Rest();

    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (std::size_t gap : gaps) {
        if (at >= stream.size()) break;
        std::size_t length = std::min(gap, stream.size() - at);
        pieces.push_back(stream.substr(at, length));
        at += length;
    }
    if (at < stream.size()) pieces.push_back(stream.substr(at));

    std::string split = Parse(pieces);
    std::string whole = Parse({stream});
    if (split != whole) {
        std::fprintf(stderr, "in pieces: %s\nin one:    %s\n", split.c_str(), whole.c_str());
        FUZZ_CHECK(split == whole);
    }
    return 0;
}
