// ParseCgiHeaders as the CGI gateway drives it: the script's output arrives
// in pieces into the worker's buffer, complete header lines are taken off its
// front, and the head goes out once the block ends. Input: a count of cut
// points (0..7), that many gaps (1..256 bytes each), then the output. The
// same output in one piece must give the same head and body; the head sent
// must be one well-formed header block, whatever the script wrote.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/config/server_config.h"
#include "server/gateways/cgi.h"
#include "server/http/request.h"
#include "server/diagnostics/diagnostics.h"

namespace {

using kelvo::fuzz::InputReader;

constexpr int kMaxPieces = 8;

struct Outcome {
    std::string head;  // as sent to the client; empty when the output passes through
    std::string statusCode;
    std::string body;  // what follows the head
    bool passThrough = false;
    bool complete = false;
};

std::string SendHead(const kelvo::CgiHeaderState& state, std::string& statusCode)
{
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    kelvo::FixedText<4> code{"200"};
    std::string_view built = kelvo::BuildCgiResponseHead(state, code);
    FUZZ_CHECK(write(fds[0], built.data(), built.size()) == static_cast<ssize_t>(built.size()));
    std::size_t length = built.size();
    shutdown(fds[0], SHUT_WR);
    std::string head;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fds[1], chunk, sizeof chunk);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    close(fds[1]);
    FUZZ_CHECK(head.size() == length);
    statusCode.assign(code.view());
    return head;
}

// Every line of the head ends with CR LF, and the only empty line is its end:
// nothing the script wrote can add a line or end the block early.
void CheckHead(const std::string& head)
{
    FUZZ_CHECK(head.size() < kelvo::kCgiHeadCapacity);
    FUZZ_CHECK(head.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(head.ends_with("\r\nServer: Kelvo\r\n\r\n"));
    FUZZ_CHECK(head.find("\r\n\r\n") == head.size() - 4);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
        if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
    }
}

Outcome Run(const std::vector<std::string_view>& pieces)
{
    // The worker's receive buffer, exactly: header output collects in it.
    std::vector<char> buffer(kelvo::kReceiveBufferSize);
    auto state = std::make_unique<kelvo::CgiHeaderState>();
    Outcome outcome;
    std::size_t pending = 0;
    std::size_t piece = 0;
    for (; piece < pieces.size(); ++piece) {
        std::string_view bytes = pieces[piece];
        FUZZ_CHECK(pending + bytes.size() <= buffer.size());
        std::memcpy(buffer.data() + pending, bytes.data(), bytes.size());
        pending += bytes.size();
        kelvo::CgiParseResult parsed = kelvo::ParseCgiHeaders(*state, buffer.data(), pending);
        FUZZ_CHECK(parsed.consumed <= pending);
        if (parsed.passThrough) {
            FUZZ_CHECK(parsed.complete);
            outcome.passThrough = true;
            outcome.body.assign(buffer.data(), pending);
            break;
        }
        // Only whole lines are taken.
        FUZZ_CHECK(parsed.consumed == 0 || buffer[parsed.consumed - 1] == '\n');
        pending -= parsed.consumed;
        std::memmove(buffer.data(), buffer.data() + parsed.consumed, pending);
        if (parsed.complete) {
            outcome.complete = true;
            break;
        }
    }
    if (!outcome.passThrough) {
        // At the end of the output the head goes out with what was said.
        outcome.body.assign(buffer.data(), pending);
        outcome.head = SendHead(*state, outcome.statusCode);
        CheckHead(outcome.head);
    }
    for (++piece; piece < pieces.size(); ++piece) outcome.body.append(pieces[piece]);
    return outcome;
}

// Output passed through starts where the parse pass that met the status
// line began: with a status line after other header lines, that depends on
// how the output arrived, so only its start is compared then.
void CheckPassedThrough(std::string_view output, const Outcome& outcome)
{
    std::string_view body = outcome.body;
    FUZZ_CHECK(output.ends_with(body));
    std::size_t start = output.size() - body.size();
    FUZZ_CHECK(start == 0 || output[start - 1] == '\n');
    if (kelvo::StartsWithIgnoringCase(output, "HTTP/")) FUZZ_CHECK(start == 0);
}

std::string Describe(const Outcome& outcome)
{
    std::string text = "passThrough=" + std::to_string(outcome.passThrough);
    if (outcome.passThrough) return text;
    return text + " complete=" + std::to_string(outcome.complete) + " status=[" + outcome.statusCode + "] head=[" +
           outcome.head + "] body=[" + outcome.body + "]";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kelvo::SetDiagnosticFilePath("/dev/null");
    kelvo::Settings().hostName.Assign("www.example.com");
    kelvo::Settings().portNumber = 8080;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputReader input(data, size);
    int cuts = input.Byte() % kMaxPieces;
    std::vector<std::size_t> gaps;
    for (int i = 0; i < cuts; ++i) gaps.push_back(static_cast<std::size_t>(input.Byte()) + 1);
    std::string_view output = input.Rest();
    // A header block that fills the buffer is cut there by the gateway, so
    // only shorter output can be compared across ways of arriving.
    if (output.size() >= kelvo::kReceiveBufferSize) return 0;

    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (std::size_t gap : gaps) {
        if (at >= output.size()) break;
        std::size_t length = std::min(gap, output.size() - at);
        pieces.push_back(output.substr(at, length));
        at += length;
    }
    if (at < output.size()) pieces.push_back(output.substr(at));

    Outcome inPieces = Run(pieces);
    Outcome inOne = Run({output});
    if (inPieces.passThrough) CheckPassedThrough(output, inPieces);
    if (inOne.passThrough) CheckPassedThrough(output, inOne);
    std::string split = Describe(inPieces);
    std::string whole = Describe(inOne);
    if (split != whole) {
        std::fprintf(stderr, "in pieces: %s\nin one:    %s\n", split.c_str(), whole.c_str());
        FUZZ_CHECK(split == whole);
    }
    return 0;
}
