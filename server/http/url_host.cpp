/*
 * Chooses the host for URLs that lead back here: a client's Host value that passes a character
 * check is copied unchanged, otherwise the configured name and port are used.
 */
#include "server/http/url_host.h"

#include "server/config/server_config.h"

namespace kelvo {
namespace {

constexpr int kPortWithoutSuffix = 80;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <typename Allowed>
bool AllOf(std::string_view text, Allowed allowed)
{
    // An empty part is refused, so "[]", ":80" and "name:" all fail.
    if (text.empty()) return false;
    for (char c : text)
        if (!allowed(c)) return false;
    return true;
}

bool IsUrlHost(std::string_view value)
{
    // The length limit makes sure an accepted value fits whole into the UrlHost that BuildUrlHost
    // fills.
    if (value.empty() || value.size() > kLongestHostHeader) return false;
    std::string_view host = value;
    std::string_view rest;
    if (value[0] == '[') {
        std::size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        // An IPv6 address, possibly ending in dotted IPv4.
        if (!AllOf(value.substr(1, close - 1), [](char c) { return HexDigitValue(c) >= 0 || c == ':' || c == '.'; }))
            return false;
        host = {};
        rest = value.substr(close + 1);
    } else {
        // Split at the first colon, "a:80:90" leaves ":80:90", which the digit check refuses; a
        // bare "::1" fails on its empty host.
        std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            host = value.substr(0, colon);
            rest = value.substr(colon);
        }
        if (!AllOf(host, [](char c) { return IsLetter(c) || IsDigit(c) || c == '.' || c == '-'; })) return false;
    }
    if (rest.empty()) return true;
    // Text after the closing bracket must begin with a colon, so "[::1]80" is refused.
    return rest[0] == ':' && AllOf(rest.substr(1), IsDigit);
}

}  // namespace

UrlHost BuildUrlHost(std::string_view hostHeader)
{
    UrlHost host;
    if (IsUrlHost(hostHeader)) {
        host.Assign(hostHeader);
        return host;
    }
    host.Assign(GetHostName());
    if (GetPortNumber() != kPortWithoutSuffix) {
        host.Append(':');
        host.AppendNumber(GetPortNumber());
    }
    return host;
}

}  // namespace kelvo
