#include "server/config/load_causes.h"

#include <vector>

#include "common/registry_schema.h"
#include "platform/owners.h"

namespace kelvo {
namespace {

// Room for any sub-key name the registry holds.
constexpr std::size_t kAnyKeyName = 65536;

std::string Quoted(const char* name)
{
    return std::string("\"") + name + "\"";
}

std::string Characters(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " character" : " characters");
}

}  // namespace

std::string MissingKeyCause(const std::string& keyPath)
{
    // A hive that cannot be read or parsed says where and why itself.
    OwnedRegistryKey probe;
    if (OpenRegistryKey(LocalMachineKey(), "", kRegistryRead, probe.Receive()) != 0) return LastRegistryError();
    if (OpenRegistryKey(LocalMachineKey(), schema::kRootKey, kRegistryRead, probe.Receive()) != 0)
        return "no configuration at " + RegistryHivePath();
    return RegistryKeyLocation(keyPath.c_str()) + " is missing";
}

std::string ValueLocation(const std::string& keyPath, const char* valueName)
{
    return RegistryKeyLocation(keyPath.c_str()) + " " + Quoted(valueName);
}

std::string ValueCause(RegistryKey key, const std::string& keyPath, const char* valueName, std::size_t longest)
{
    std::string where = ValueLocation(keyPath, valueName);
    if (QueryRegistryValue(key, valueName, nullptr, 0, nullptr, nullptr) != 0) return where + " is missing";
    return where + " is longer than " + Characters(longest);
}

std::string SubKeyCause(RegistryKey key, const std::string& keyPath, const char* countName, std::int32_t count,
                        std::uint32_t index, std::size_t longest)
{
    std::string where = RegistryKeyLocation(keyPath.c_str());
    std::vector<char> name(kAnyKeyName);
    if (EnumRegistryKey(key, index, name.data(), name.size()) == 0)
        return where + " sub-key " + std::to_string(index + 1) + " has a name longer than " + Characters(longest);
    std::uint32_t present = 0;
    while (EnumRegistryKey(key, present, name.data(), name.size()) == 0) ++present;
    return where + " has " + std::to_string(present) + (present == 1 ? " sub-key" : " sub-keys") + ", but " +
           Quoted(countName) + " says " + std::to_string(count);
}

}  // namespace kelvo
