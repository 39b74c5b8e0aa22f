#pragma once
// Why a configuration load failed, as the registry shows it: the line that
// follows the load's critical error, naming the hive, the key and the value
// ("/etc/kelvo/hklm.reg: [HKEY_LOCAL_MACHINE\...\HTTPD] "Port Number" is
// missing").
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/registry.h"

namespace kelvo {

// A key that could not be opened: the hive that cannot be read or parsed
// (file, line and reason), no configuration at all, or the key itself.
std::string MissingKeyCause(const std::string& keyPath);
// Where a value is: its key's location and its name in quotes
// ("/etc/kelvo/hklm.reg: [HKEY_LOCAL_MACHINE\...\HTTPD] "Port Number"").
std::string ValueLocation(const std::string& keyPath, const char* valueName);
// A value that could not be read into longest characters: missing, or too long.
std::string ValueCause(RegistryKey key, const std::string& keyPath, const char* valueName, std::size_t longest);
// The sub-key at index that could not be named in longest characters: a name
// too long, or fewer sub-keys than the count (countName, in the key or its
// parent) says.
std::string SubKeyCause(RegistryKey key, const std::string& keyPath, const char* countName, std::int32_t count,
                        std::uint32_t index, std::size_t longest);

}  // namespace kelvo
