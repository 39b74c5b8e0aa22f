#pragma once
// The common, count and reference logs in the log directory, each with its
// own lock and switched by its registry flags.
#include <cstdint>

#include "platform/sockets.h"

namespace kelvo {

// Forms the three paths from the log path and copies the seven flags.
void InitActivityLogs();
void CloseActivityLogs();

void WriteCommonLogEntry(const Ipv4SocketAddress& clientAddress, int clientAddressLength, const char* userName,
                         const char* date, const char* method, const char* uri, const char* status,
                         std::int32_t byteCount);
void CountConnect();
void CountFileSent(const char* uri, const char* date, std::int32_t byteCount);
void CountReference(const char* uri, const char* referer, const char* date);

}  // namespace kelvo
