// A private registry on POSIX: hive files in the test's temporary folder.
#include "tests/support/private_registry.h"

#include <cstdio>

#include "store/registry.h"
#include "tests/support/os_calls.h"

namespace kelvo::test {

PrivateRegistry::PrivateRegistry(const TempDir& folder) : folder_(folder.path())
{
    UseFresh("hklm");
}

PrivateRegistry::~PrivateRegistry()
{
    SetRegistryHivePath(nullptr);
    for (const std::string& hive : made_) std::remove(hive.c_str());
}

void PrivateRegistry::UseFresh(const std::string& name)
{
    current_ = folder_ + "/" + name + ".reg";
    std::remove(current_.c_str());
    made_.push_back(current_);
    SetRegistryHivePath(current_.c_str());
}

std::string PrivateRegistry::Contents() const
{
    return ReadWholeFile(current_);
}

std::uint64_t PrivateRegistry::WriteStamp() const
{
    return FileIdentity(current_);
}

// The store writes the new hive beside the old one and renames it over.
void PrivateRegistry::BlockWrites()
{
    MakeDirectory(current_ + ".tmp");
}

void PrivateRegistry::AllowWrites()
{
    RemoveEmptyDirectory(current_ + ".tmp");
}

bool PrivateRegistry::KeepsValueOrder()
{
    return true;
}

}  // namespace kelvo::test
