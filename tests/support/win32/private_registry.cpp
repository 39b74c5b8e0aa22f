// A private registry on Windows: trees below HKEY_CURRENT_USER, one a name,
// under one key of this process's own.
#include "tests/support/private_registry.h"

#include <algorithm>
#include <functional>

#include "store/registry.h"
#include "platform/win32/windows_api.h"

namespace kelvo::test {
namespace {

// Longest key name the registry allows, NUL included.
constexpr DWORD kMaxKeyName = 256;
// What a blocked key refuses.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

std::string ProcessRoot()
{
    return "Software\\Kelvo Tests\\private-" + std::to_string(GetCurrentProcessId());
}

// Calls visit for the key at path below HKEY_CURRENT_USER and every key
// below it, opened with access.
void EachKey(const std::string& path, REGSAM access, const std::function<void(HKEY)>& visit)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, access | KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS)
        return;
    visit(key);
    std::vector<std::string> children;
    for (DWORD index = 0;; ++index) {
        char name[kMaxKeyName];
        DWORD length = kMaxKeyName;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, length);
    }
    RegCloseKey(key);
    for (const std::string& child : children) EachKey(path + "\\" + child, access, visit);
}

// Gives every key of the tree a list that allows everyone everything, or
// everything but writing.
void SetWritesAllowed(const std::string& path, bool allowed)
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return;
    alignas(DWORD) unsigned char buffer[256];
    ACL* list = reinterpret_cast<ACL*>(buffer);
    SECURITY_DESCRIPTOR descriptor;
    bool made = InitializeAcl(list, sizeof buffer, ACL_REVISION) &&
                (allowed || AddAccessDeniedAce(list, ACL_REVISION, kWriteRights, everyone)) &&
                AddAccessAllowedAce(list, ACL_REVISION, KEY_ALL_ACCESS, everyone) &&
                InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    if (made)
        EachKey(path, READ_CONTROL | WRITE_DAC,
                [&](HKEY key) { RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor); });
    FreeSid(everyone);
}

}  // namespace

PrivateRegistry::PrivateRegistry(const TempDir& folder) : folder_(folder.path())
{
    RegDeleteTreeA(HKEY_CURRENT_USER, ProcessRoot().c_str());
    UseFresh("hklm");
}

PrivateRegistry::~PrivateRegistry()
{
    SetRegistryHivePath(nullptr);
    for (const std::string& root : made_) SetWritesAllowed(root, true);
    RegDeleteTreeA(HKEY_CURRENT_USER, ProcessRoot().c_str());
}

void PrivateRegistry::UseFresh(const std::string& name)
{
    current_ = ProcessRoot() + "\\" + name;
    RegDeleteTreeA(HKEY_CURRENT_USER, current_.c_str());
    made_.push_back(current_);
    SetRegistryHivePath(current_.c_str());
}

std::string PrivateRegistry::Contents() const
{
    std::string text;
    if (ExportRegistry("", &text) != 0) return "<" + std::string(LastRegistryError()) + ">";
    return text;
}

std::uint64_t PrivateRegistry::WriteStamp() const
{
    std::uint64_t newest = 0;
    EachKey(current_, KEY_QUERY_VALUE, [&](HKEY key) {
        FILETIME written{};
        if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &written) == ERROR_SUCCESS)
            newest = std::max(newest, (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    });
    return newest;
}

void PrivateRegistry::BlockWrites()
{
    SetWritesAllowed(current_, false);
}

void PrivateRegistry::AllowWrites()
{
    SetWritesAllowed(current_, true);
}

// Windows keeps values as they were set, but promises no order, and Wine
// keeps them sorted by name.
bool PrivateRegistry::KeepsValueOrder()
{
    return false;
}

}  // namespace kelvo::test
