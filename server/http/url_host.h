#pragma once
// The host part of the absolute URLs that send a client back to this server.
#include <string_view>

#include "platform/text.h"
#include "server/http/request.h"

namespace kelvo {

// Holds the longest Host value taken and the host name with ":port".
using UrlHost = FixedText<kLongestHostHeader + 1>;

// The Host value as sent when it is a host name or address ("[...]" for
// IPv6) with an optional ":port" of digits, so the client stays on the name it
// used; otherwise the configured host name, with ":port" unless the port is 80.
UrlHost BuildUrlHost(std::string_view hostHeader);

}  // namespace kelvo
