// The real registry, on a private tree below HKEY_CURRENT_USER standing in
// for HKEY_LOCAL_MACHINE.
#include "store/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/windows_api.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

// Checks the registry store against the real Windows registry, inside a tree named after the
// process and deleted before and after each test. Tests write and read through the store with Set
// and Text, list with Values and SubKeys, and call RegOpenKeyExA directly when they must know what
// the registry itself holds. The transaction tests rest on that difference: between begin and
// commit the store shows changes that the registry does not have yet. SetUp must point the store
// at the private tree before the first store call, because the tests name their keys relative to
// it.
class RegistryWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time out of each other's tree.
        root_ = "Software\\Kelvo Tests\\" + std::to_string(GetCurrentProcessId());
        // Process ids are reused, so a run that ended before its TearDown may have left a tree of
        // this name. Usually there is none and the call fails, which is why its result is not
        // looked at.
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
        SetRegistryHivePath(root_.c_str());
    }
    void TearDown() override
    {
        SetRegistryHivePath(nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
    }

    // Gives a value's raw bytes, a slash and its type number, or a marker telling a missing key
    // from a missing value. The size counts the terminating NUL: "8080" comes back as five bytes,
    // then "/1" for REG_SZ, seven in all. Expected strings therefore need an explicit length, as a
    // plain literal would end at the NUL. A value too long for the 256-byte buffer would also read
    // as "<no value>".
    static std::string Text(const char* path, const char* name)
    {
        RegistryKey key = nullptr;
        if (OpenRegistryKey(LocalMachineKey(), path, kRegistryRead, &key) != 0) return "<no key>";
        char data[256];
        std::size_t size = 0;
        std::uint32_t type = 0;
        int result = QueryRegistryValue(key, name, data, sizeof data, &size, &type);
        static_cast<void>(CloseRegistryKey(key));
        if (result != 0) return "<no value>";
        return std::string(data, size) + "/" + std::to_string(type);
    }

    // Creates the key where it is missing and stores one text value, inside the open transaction
    // if there is one. A failed ASSERT leaves only this helper: the calling test goes on and shows
    // the failure in its later checks too.
    static void Set(const char* path, const char* name, const char* text)
    {
        RegistryKey key = nullptr;
        ASSERT_EQ(CreateRegistryKey(LocalMachineKey(), path, &key), 0) << LastRegistryError();
        ASSERT_EQ(SetRegistryText(key, name, text), 0) << LastRegistryError();
        static_cast<void>(CloseRegistryKey(key));
    }

    // Lets the key at path (below the root) be read but no longer written:
    // no new values, no new sub-keys.
    void DenyWrites(const char* path) const
    {
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        PSID everyone = nullptr;
        ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
        // An ACL must start on a DWORD boundary, which a plain byte array does not promise. The
        // descriptor only points to this list, so the buffer has to live until RegSetKeySecurity
        // has run.
        alignas(DWORD) unsigned char buffer[256];
        ACL* list = reinterpret_cast<ACL*>(buffer);
        SECURITY_DESCRIPTOR descriptor;
        HKEY key = nullptr;
        // The entries are examined in order, so the denial has to precede the entry allowing
        // KEY_ALL_ACCESS, which includes both denied rights. Reading and deleting stay allowed, so
        // TearDown can still remove the key. The chain stops at the first failure, and key stays
        // null unless the open was reached and succeeded.
        bool denied = InitializeAcl(list, sizeof buffer, ACL_REVISION) &&
                      AddAccessDeniedAce(list, ACL_REVISION, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, everyone) &&
                      AddAccessAllowedAce(list, ACL_REVISION, KEY_ALL_ACCESS, everyone) &&
                      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                      SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
                      RegOpenKeyExA(HKEY_CURRENT_USER, (root_ + "\\" + path).c_str(), 0, WRITE_DAC, &key) ==
                          ERROR_SUCCESS &&
                      RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
        if (key != nullptr) RegCloseKey(key);
        FreeSid(everyone);
        // Asserted only after the key and the SID are released, because a failing ASSERT returns
        // at once.
        ASSERT_TRUE(denied);
    }

    static std::vector<std::string> Values(RegistryKey key)
    {
        std::vector<std::string> names;
        std::string name;
        // Any failure ends the loop, so an empty result may mean a key without values or a key
        // that is gone. Tests that care which it was call EnumRegistryValue themselves.
        for (std::uint32_t i = 0; EnumRegistryValue(key, i, &name) == 0; ++i) names.push_back(name);
        return names;
    }

    static std::vector<std::string> SubKeys(RegistryKey key)
    {
        std::vector<std::string> names;
        char name[64];
        // A name of 64 characters or more would not fit with its NUL and would cut the list short;
        // the keys listed through here have short names.
        for (std::uint32_t i = 0; EnumRegistryKey(key, i, name, sizeof name) == 0; ++i) names.push_back(name);
        return names;
    }

    // Path of the private tree below HKEY_CURRENT_USER. DenyWrites and the direct registry checks
    // put it before their key names, while the store's calls take names without it.
    std::string root_;
};

TEST_F(RegistryWin32, StoresTextFindsNamesIgnoringCaseAndEnumeratesInOrder)
{
    Set("Kelvo Server\\HTTPD", "Port Number", "8080");
    Set("Kelvo Server\\b", "", "default");
    // The underscore (0x5F) sorts after "B" (0x42) and "H" (0x48) but before a lower-case "b"
    // (0x62). This key therefore tells upper-cased order, where it comes last, from lower-cased
    // order, where it would come first.
    Set("Kelvo Server\\_c", "x", "");
    EXPECT_EQ(Text("kelvo server\\httpd", "PORT NUMBER"), std::string("8080\0/1", 7));
    // A null name reads the key's default value, which Set stored under the empty name.
    EXPECT_EQ(Text("Kelvo Server\\B", nullptr), std::string("default\0/1", 10));
    EXPECT_EQ(Text("Kelvo Server\\HTTPD", "missing"), "<no value>");
    EXPECT_EQ(Text("Kelvo Server\\none", "x"), "<no key>");

    RegistryKey key = nullptr;
    ASSERT_EQ(OpenRegistryKey(LocalMachineKey(), "Kelvo Server", kRegistryRead, &key), 0);
    std::vector<std::string> names;
    char name[64];
    for (std::uint32_t i = 0; EnumRegistryKey(key, i, name, sizeof name) == 0; ++i) names.push_back(name);
    // Upper-cased byte order, whatever order the system keeps them in.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "HTTPD", "_c"}));
    EXPECT_EQ(EnumRegistryKey(key, 0, name, 2), 0);  // "b" and its NUL just fit
    // "HTTPD" needs six bytes with its NUL, one more than there is here; the call must fail rather
    // than cut the name.
    char small[5];
    EXPECT_NE(EnumRegistryKey(key, 1, small, sizeof small), 0);
    static_cast<void>(CloseRegistryKey(key));

    ASSERT_EQ(OpenRegistryKey(LocalMachineKey(), "Kelvo Server\\HTTPD", kRegistryRead, &key), 0);
    char tiny[2];
    EXPECT_NE(QueryRegistryValue(key, "Port Number", tiny, sizeof tiny, nullptr, nullptr), 0);
    static_cast<void>(CloseRegistryKey(key));

    // Deletes the key with everything below it; a second deletion fails because nothing is left to
    // delete.
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), "Kelvo Server"), 0);
    EXPECT_EQ(Text("Kelvo Server\\HTTPD", "Port Number"), "<no key>");
    EXPECT_NE(DeleteRegistryKey(LocalMachineKey(), "Kelvo Server"), 0);
}

TEST_F(RegistryWin32, TransactionAppliesAtCommitOnlyAndAbortLeavesNothing)
{
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    Set("T\\Inner", "v", "one");
    // Reads inside the transaction see its changes, as the hive store's do;
    // the registry itself has none of them before the commit.
    EXPECT_EQ(Text("T\\Inner", "v"), std::string("one\0/1", 6));
    HKEY real = nullptr;
    // Goes past the store to the registry itself, where the new key must not exist yet.
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, (root_ + "\\T").c_str(), 0, KEY_READ, &real), ERROR_SUCCESS);
    ASSERT_EQ(CommitRegistryTransaction(), 0) << LastRegistryError();
    EXPECT_EQ(Text("T\\Inner", "v"), std::string("one\0/1", 6));

    ASSERT_EQ(BeginRegistryTransaction(), 0);
    Set("T\\Inner", "v", "two");
    // Deletes the parent of the key just changed, so the abort has both a changed value and a
    // removed tree to forget.
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), "T"), 0);
    AbortRegistryTransaction();
    EXPECT_EQ(Text("T\\Inner", "v"), std::string("one\0/1", 6));
}

// The registry has none of a transaction's changes before its commit, yet
// enumerating inside it sees them as the hive store does: values already
// stored first, in the system's order, then new ones in first-set order.
TEST_F(RegistryWin32, EnumerationInsideATransactionSeesItsChanges)
{
    Set("E", "b", "1");
    Set("E", "a", "1");
    Set("E\\Old", "x", "1");
    RegistryKey key = nullptr;
    ASSERT_EQ(OpenRegistryKey(LocalMachineKey(), "E", kRegistryReadWrite, &key), 0);
    // The system's order differs between Windows and Wine, so it is read here rather than written
    // into the test.
    const std::vector<std::string> stored = Values(key);
    ASSERT_EQ(stored.size(), 2u);

    ASSERT_EQ(BeginRegistryTransaction(), 0);
    ASSERT_EQ(SetRegistryText(key, "d", "2"), 0);
    ASSERT_EQ(SetRegistryText(key, "A", "2"), 0);  // stored already: keeps its place
    ASSERT_EQ(SetRegistryText(key, "c", "2"), 0);
    Set("E\\New", "", "2");
    ASSERT_EQ(DeleteRegistryKey(key, "old"), 0);
    // If the system lists b, a, the result must be b, a, d, c. Setting "A" matches the stored "a",
    // which keeps its place and its spelling, and "d" comes before "c" because it was set first.
    std::vector<std::string> expected = stored;
    expected.insert(expected.end(), {"d", "c"});
    EXPECT_EQ(Values(key), expected);
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"New"});
    AbortRegistryTransaction();
    EXPECT_EQ(Values(key), stored);
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Old"});

    // A key deleted and made again holds only what was set since.
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), "E"), 0);
    std::string name;
    // The handle was opened before the deletion and stays open. It finds no key now, but once Set
    // makes "E" again by path the same handle lists the new contents, both before and after the
    // commit.
    EXPECT_NE(EnumRegistryValue(key, 0, &name), 0);
    EXPECT_STREQ(LastRegistryError(), "key not found");
    Set("E", "z", "3");
    Set("E\\Y", "", "3");
    EXPECT_EQ(Values(key), std::vector<std::string>{"z"});
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Y"});
    ASSERT_EQ(CommitRegistryTransaction(), 0) << LastRegistryError();
    EXPECT_EQ(Values(key), std::vector<std::string>{"z"});
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Y"});
    static_cast<void>(CloseRegistryKey(key));
}

// The registry refuses writes one call at a time, the hive only at the
// commit: either way a transaction the registry refused part of fails its
// commit with the reason, and what was stored stays.
TEST_F(RegistryWin32, AWriteRefusedInsideATransactionFailsItsCommit)
{
    Set("Open", "v", "old");
    Set("Shut", "v", "old");
    RegistryKey shut = nullptr;
    // Must be opened for writing before DenyWrites, since Windows checks access when a key is
    // opened. The last part of the test needs a handle that got past that check.
    ASSERT_EQ(OpenRegistryKey(LocalMachineKey(), "Shut", kRegistryReadWrite, &shut), 0);
    DenyWrites("Shut");

    // Refused at the call: the commit writes none of the rest either.
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    RegistryKey key = nullptr;
    ASSERT_EQ(CreateRegistryKey(LocalMachineKey(), "Open", &key), 0) << LastRegistryError();
    ASSERT_EQ(SetRegistryText(key, "v", "new"), 0) << LastRegistryError();
    static_cast<void>(CloseRegistryKey(key));
    // Nothing was written to "Shut", yet this one refusal must also hold back the accepted change
    // to "Open".
    EXPECT_NE(CreateRegistryKey(LocalMachineKey(), "Shut", &key), 0);
    EXPECT_STREQ(LastRegistryError(), "access denied");
    // The commit repeats the reason of the earlier refusal. It also ends the transaction: the next
    // begin succeeds with no abort between them.
    EXPECT_NE(CommitRegistryTransaction(), 0);
    EXPECT_STREQ(LastRegistryError(), "access denied");
    EXPECT_EQ(Text("Open", "v"), std::string("old\0/1", 6));

    // Refused at the commit, through a key opened before the refusal.
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    // Accepted here, since the change is not yet tried on the registry; the refusal shows only at
    // the commit.
    ASSERT_EQ(SetRegistryText(shut, "v", "new"), 0) << LastRegistryError();
    EXPECT_NE(CommitRegistryTransaction(), 0);
    EXPECT_STREQ(LastRegistryError(), "access denied");
    EXPECT_EQ(Text("Shut", "v"), std::string("old\0/1", 6));
    static_cast<void>(CloseRegistryKey(shut));

    // The refusal ended with its transaction.
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    Set("Open", "v", "new");
    ASSERT_EQ(CommitRegistryTransaction(), 0) << LastRegistryError();
    EXPECT_EQ(Text("Open", "v"), std::string("new\0/1", 6));
}

TEST_F(RegistryWin32, ImportInsideATransactionWaitsForItsCommit)
{
    test::TempDir dir;
    test::WriteWholeFile(dir.File("in.reg"), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\I]\r\n\"v\"=\"1\"\r\n");
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    ASSERT_EQ(ImportRegistryFile(dir.File("in.reg").c_str()), 0) << LastRegistryError();
    // The imported key is visible through the store at once, although the registry has no such key
    // until a commit.
    EXPECT_EQ(Text("I", "v"), std::string("1\0/1", 4));
    HKEY real = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, (root_ + "\\I").c_str(), 0, KEY_READ, &real), ERROR_SUCCESS);
    AbortRegistryTransaction();
    EXPECT_EQ(Text("I", "v"), "<no key>");
}

TEST_F(RegistryWin32, ImportThenExportGivesTheExactText)
{
    test::TempDir dir;
    // One value a key: the order of a key's values is the system's own
    // (first set on Windows, sorted under Wine), the order of keys is not.
    const std::string imported =
        "REGEDIT4\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
        "\"Port Number\"=\"80\"\r\n"
        "\"Gone\"=\"x\"\r\n"
        "\"Gone\"=-\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Paths]\r\n"
        "\"Path\"=\"C:\\\\kelvo\\\\\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types\\Count]\r\n"
        "@=dword:0000001f\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types\\List]\r\n"
        "\"List\"=hex(7):61,00,00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types\\Raw]\r\n"
        "\"Raw\"=hex:00,ff\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Old]\r\n\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Dravent\\Old]\r\n";
    test::WriteWholeFile(dir.File("in.reg"), imported);
    // Lines take effect in file order: "Gone" is set and then removed by its "=-" line, and the
    // last key is made and then deleted by the section starting with a minus. Neither may appear
    // in the export.
    ASSERT_EQ(ImportRegistryFile(dir.File("in.reg").c_str()), 0) << LastRegistryError();
    std::string text;
    // The path is given in lower case, but the export writes names as they are stored. It also
    // lists parent keys that hold no values and had no section of their own in the imported file.
    // Backslashes inside a value are doubled in the text, though not in the key names.
    ASSERT_EQ(ExportRegistry("software\\dravent", &text), 0) << LastRegistryError();
    EXPECT_EQ(text,
              "REGEDIT4\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
              "\"Port Number\"=\"80\"\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Paths]\r\n"
              "\"Path\"=\"C:\\\\kelvo\\\\\"\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types\\Count]\r\n"
              "@=dword:0000001f\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types\\List]\r\n"
              "\"List\"=hex(7):61,00,00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Types\\Raw]\r\n"
              "\"Raw\"=hex:00,ff\r\n\r\n");

    // A file with a fault changes nothing.
    test::WriteWholeFile(dir.File("bad.reg"), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dravent\\New]\r\n"
                                                 "\"a\"=\"1\"\r\n\"b\"=dword:xyz\r\n");
    // The bad dword comes after a valid key and value, so an import that wrote line by line would
    // have left "a" behind.
    EXPECT_NE(ImportRegistryFile(dir.File("bad.reg").c_str()), 0);
    EXPECT_EQ(Text("Software\\Dravent\\New", "a"), "<no key>");
}

// A key's name may hold 255 characters however deep it lies: opened, read,
// listed and deleted where its full path passes 260.
TEST_F(RegistryWin32, KeysOfTheLongestNameAreReachedBelowADeepPath)
{
    const std::string table = "Software\\Dravent\\Kelvo Server\\Directory Mappings";
    // 1 + 253 + 1 gives the full 255 characters. Only a backslash separates keys, so the slashes
    // are part of this one name.
    const std::string name = "/" + std::string(253, 'k') + "/";
    const std::string path = table + "\\" + name;
    // The path alone has 48 + 1 + 255 = 304 characters; the check keeps the test meaningful should
    // the names above be shortened.
    ASSERT_GT(root_.size() + 1 + path.size(), 260u);
    Set(path.c_str(), "Local Directory", "C:\\www");
    EXPECT_EQ(Text(path.c_str(), "Local Directory"), std::string("C:\\www\0/1", 9));
    RegistryKey key = nullptr;
    ASSERT_EQ(OpenRegistryKey(LocalMachineKey(), table.c_str(), kRegistryRead, &key), 0) << LastRegistryError();
    // Exactly enough for 255 characters and the NUL.
    char found[256];
    ASSERT_EQ(EnumRegistryKey(key, 0, found, sizeof found), 0) << LastRegistryError();
    EXPECT_EQ(found, name);
    RegistryKey mapping = nullptr;
    // Opened relative to the table's key with the name just listed, so a listed name must work as
    // it stands.
    EXPECT_EQ(OpenRegistryKey(key, found, kRegistryRead, &mapping), 0) << LastRegistryError();
    static_cast<void>(CloseRegistryKey(mapping));
    static_cast<void>(CloseRegistryKey(key));
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), path.c_str()), 0) << LastRegistryError();
    EXPECT_EQ(Text(path.c_str(), "Local Directory"), "<no key>");
}

}  // namespace
}  // namespace kelvo
