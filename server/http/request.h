#pragma once
// The per-connection record and the parsed request that every stage of
// request handling shares, and the parser that fills it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sockets.h"
#include "platform/text.h"

namespace kelvo {

inline constexpr std::size_t kReceiveBufferSize = 16384;
// The largest request body the server holds.
inline constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;

struct ConnectionContext {
    std::int32_t workerIndex = 0;
    char* buffer = nullptr;  // the worker's receive buffer
    std::int32_t bufferSize = 0;
    SocketHandle socket = kInvalidSocket;
    Ipv4SocketAddress clientAddress{};
    std::int32_t clientAddressLength = 0;
    std::int32_t keepAlive = 0;
    // The line reader's place in buffer; they carry over from one request
    // to the next, so bytes of a pipelined request are not lost.
    std::int32_t readPosition = 0;
    std::int32_t fillCount = 0;
};

struct RequestInfo {
    FixedText<24> method;
    FixedText<512> uri;
    FixedText<24> protocol;
    FixedText<48> date;
    FixedText<24> mimeVersion;
    FixedText<128> pragma;
    FixedText<512> authorization;
    FixedText<128> from;
    FixedText<54> ifModifiedSince;
    FixedText<512> referer;
    FixedText<128> userAgent;
    FixedText<128> contentEncoding;
    FixedText<128> contentType;
    FixedText<54> contentLengthText;
    FixedText<24> connection;
    std::uint32_t contentLength = 0;
    std::vector<char> body;  // exactly contentLength bytes; empty when 0
    FixedText<54> userName;
};

enum ParseResult {
    kParseDropped = -1,        // nothing could be read: close without a response
    kParseBadVersion = 0,      // "HTTP/" but not "HTTP/1.": 400 "HTTP Version not supported"
    kParseSimpleRequest = 1,   // HTTP/0.9
    kParseFullRequest = 2,     // headers and body read
    kParseBadRequest = 3,      // does not fit the server's records: 400 "Bad Request", then close
};

ParseResult ParseRequest(ConnectionContext& context, RequestInfo& request);

// Copies line[start..] up to the first space, tab or NUL into destination
// (cut to its capacity), then skips the blanks after it. Returns the index
// after them. Sets *fits to false when the word was cut.
template <std::size_t N>
int CopyWord(FixedText<N>& destination, std::string_view line, int start, bool* fits = nullptr);
// Copies what follows the last space or tab of line. Returns where it begins:
// 0 without a blank, the length of line when line ends with a blank.
template <std::size_t N>
int CopyLastWord(FixedText<N>& destination, std::string_view line, bool* fits = nullptr);
// Removes trailing spaces and tabs.
template <std::size_t N>
void TrimTrailingBlanks(FixedText<N>& text);

// --- implementation of the word operations ---
int FindWordEnd(std::string_view line, int start);
int SkipBlanks(std::string_view line, int index);
int FindLastBlank(std::string_view line);

template <std::size_t N>
int CopyWord(FixedText<N>& destination, std::string_view line, int start, bool* fits)
{
    if (start > static_cast<int>(line.size())) start = static_cast<int>(line.size());
    int end = FindWordEnd(line, start);
    bool whole = destination.Assign(line.substr(start, end - start));
    if (fits != nullptr) *fits = whole;
    return SkipBlanks(line, end);
}

template <std::size_t N>
int CopyLastWord(FixedText<N>& destination, std::string_view line, bool* fits)
{
    int begin = FindLastBlank(line) + 1;
    bool whole = destination.Assign(line.substr(begin));
    if (fits != nullptr) *fits = whole;
    return begin;
}

template <std::size_t N>
void TrimTrailingBlanks(FixedText<N>& text)
{
    std::size_t length = text.size();
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
    text.Cut(length);
}

}  // namespace kelvo
