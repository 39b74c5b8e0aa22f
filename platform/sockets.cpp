// What the sockets make of an address, the same on every system: the
// address's bytes are in network order.
#include "platform/sockets.h"

#include <cstdio>

namespace kelvo {

int GetSocketPort(SocketHandle socket)
{
    Ipv4SocketAddress address{};
    if (GetSocketLocalAddress(socket, &address) != 0) return -1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.port);
    return (bytes[0] << 8) | bytes[1];
}

void FormatIpv4Address(const Ipv4SocketAddress& address, char* out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.address);
    std::snprintf(out, 16, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace kelvo
