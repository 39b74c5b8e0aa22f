/*
 * Checks the registry store, which keeps a tree of keys and typed values in one text file in
 * REGEDIT4 form, the hive. Tests work through key handles and compare what those return with the
 * exact bytes of the file. A change outside a transaction reaches the file at once; inside one it
 * stays in memory until the commit. The cached tree is reread when the file's size or time
 * changes, and a lock keeps writers in other processes apart. Import files in both Windows formats
 * and the refusal of malformed text are covered too.
 */
#include "store/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/hive_format.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::FileExists;
using test::ReadWholeFile;
using test::SetModificationTime;
using test::TempDir;
using test::WaitUntil;
using test::WriteWholeFile;

// A hive as the store writes it: parents first, sub-keys in enumeration
// order, every kind of value the format keeps.
const std::string kRealisticHive =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE]\r\n"
    "@=\"root default\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n"
    "\"Number of Directories\"=\"1\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/docs/]\r\n"
    "\"Local Directory\"=\"C:\\\\KELVO\\\\DOCS\\\\\"\r\n"
    "\"Authorized User\"=\"say \\\"hi\\\"\"\r\n"
    "\"Scripting\"=\"\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups]\r\n"
    "\"Number of Groups\"=\"1\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff]\r\n"
    "\"Number of Members\"=\"0\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff\\Members]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
    "\"Port Number\"=\"8080\"\r\n"
    "\"Caf\xC3\xA9\"=\"cr\xC3\xA8me [x] ; y\"\r\n"
    "\"Count\"=dword:0000001f\r\n"
    "\"Blob\"=hex:00,ff,10\r\n"
    "\"Empty Blob\"=hex:\r\n"
    "\"No NUL\"=hex(1):61,62\r\n"
    "\"Inner NUL\"=hex(1):61,00,62,00\r\n"
    "\"Line Break\"=hex(1):61,0d,0a,62,00\r\n"
    "\"Expand\"=hex(2):25,50,25,00\r\n"
    "\"Multi\"=hex(7):61,00,62,00,00\r\n"
    "\"Short Dword\"=hex(4):01,02\r\n"
    "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
    "\"Nothing\"=hex(0):\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n"
    "\"Number of Types\"=\"0\"\r\n"
    "\r\n";

// Key paths are relative to the local machine root and do not name it. This key holds one value of
// nearly every kind the format knows.
const char* kHttpdPath = "Software\\Dravent\\Kelvo Server\\HTTPD";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders above the hive are not created here, because one test needs them missing;
        // WriteHive makes them when a test wants a ready file.
        hive = dir.File("etc/kelvo/hklm.reg");
        SetRegistryHivePath(hive.c_str());
    }
    void TearDown() override
    {
        // A test that stops between begin and commit would leave its transaction open for the next
        // one. The tests that have none open pass through here too, so the call must be harmless
        // then.
        AbortRegistryTransaction();
        SetRegistryHivePath(nullptr);
    }
    void WriteHive(const std::string& text)
    {
        // Writes past the store, as an administrator or another process would, so the store has to
        // notice the change by itself.
        test::MakeDirectory(dir.File("etc/kelvo"));
        WriteWholeFile(hive, text);
    }
    std::string Export(const char* keyPath = "")
    {
        // The empty path exports the whole tree; a key path exports that key and what lies below
        // it.
        std::string text;
        EXPECT_EQ(ExportRegistry(keyPath, &text), 0) << LastRegistryError();
        return text;
    }
    RegistryKey Open(const char* path, RegistryAccess access = kRegistryRead)
    {
        // The caller owns the handle and closes it. It starts as null, so a failed open does not
        // hand back a stray value.
        RegistryKey key = nullptr;
        EXPECT_EQ(OpenRegistryKey(LocalMachineKey(), path, access, &key), 0) << path << ": " << LastRegistryError();
        return key;
    }
    RegistryKey Create(const char* path)
    {
        RegistryKey key = nullptr;
        EXPECT_EQ(CreateRegistryKey(LocalMachineKey(), path, &key), 0) << path << ": " << LastRegistryError();
        return key;
    }
    // The value's bytes, or "<missing>".
    std::string Query(RegistryKey key, const char* name, std::uint32_t* type = nullptr)
    {
        char buffer[256];
        // The size is taken from the store, not from the text, so inner and closing NULs are kept:
        // "8080" comes back as 5 bytes. A value over 256 bytes would also read as "<missing>".
        std::size_t size = 0;
        if (QueryRegistryValue(key, name, buffer, sizeof buffer, &size, type) != 0) return "<missing>";
        return std::string(buffer, size);
    }
    std::vector<std::string> SubKeys(RegistryKey key)
    {
        std::vector<std::string> names;
        char name[256];
        // Any failure ends the loop, so the end of the list and a real error look the same here.
        for (std::uint32_t i = 0; EnumRegistryKey(key, i, name, sizeof name) == 0; ++i) names.emplace_back(name);
        return names;
    }
    std::vector<std::string> Values(RegistryKey key)
    {
        std::vector<std::string> names;
        // Value names are returned in a string, so unlike key names they need no capacity.
        std::string name;
        for (std::uint32_t i = 0; EnumRegistryValue(key, i, &name) == 0; ++i) names.push_back(name);
        return names;
    }

    TempDir dir;
    std::string hive;
};

TEST_F(RegistryTest, RealisticHiveRoundTripsByteIdentical)
{
    WriteHive(kRealisticHive);
    // The file is written in the store's own form, so reading and exporting it must change
    // nothing, down to the hex forms and the order of keys.
    EXPECT_EQ(Export(), kRealisticHive);

    // A change and its undoing write the hive back as it was.
    RegistryKey httpd = Open(kHttpdPath, kRegistryReadWrite);
    // Changes the value and then sets it back under another spelling. The name keeps its first
    // spelling and the value its place, so the file ends up with the same bytes. The check in
    // between shows that the first change really reached the disk.
    ASSERT_EQ(SetRegistryText(httpd, "Port Number", "80"), 0) << LastRegistryError();
    EXPECT_NE(ReadWholeFile(hive), kRealisticHive);
    ASSERT_EQ(SetRegistryText(httpd, "PORT NUMBER", "8080"), 0);
    EXPECT_EQ(ReadWholeFile(hive), kRealisticHive);
    static_cast<void>(CloseRegistryKey(httpd));

    // A fresh reader of the written file agrees.
    SetRegistryHivePath(hive.c_str());
    EXPECT_EQ(Export(), kRealisticHive);
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes)
{
    WriteHive(kRealisticHive);
    struct Row {
        const char* name;
        std::uint32_t type;
        std::string bytes;
    };
    // Lengths are given by hand because a plain literal would stop at the first NUL. The dword
    // 0000001f is held low byte first as 1f 00 00 00. A text without a closing NUL stays without
    // one, and types the store has no name for, such as 11, keep their number.
    const Row rows[] = {
        {"Port Number", kRegSz, std::string("8080\0", 5)},
        {"Count", kRegDword, std::string("\x1f\0\0\0", 4)},
        {"Blob", kRegBinary, std::string("\0\xff\x10", 3)},
        {"Empty Blob", kRegBinary, ""},
        {"No NUL", kRegSz, "ab"},
        {"Inner NUL", kRegSz, std::string("a\0b\0", 4)},
        {"Multi", kRegMultiSz, std::string("a\0b\0\0", 5)},
        {"Quad", 11, std::string("\1\0\0\0\0\0\0\0", 8)},
        {"Nothing", kRegNone, ""},
    };
    RegistryKey httpd = Open(kHttpdPath);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 99 is the type of no row, so a query that leaves the type unset fails the check.
        std::uint32_t type = 99;
        EXPECT_EQ(Query(httpd, row.name, &type), row.bytes);
        EXPECT_EQ(type, row.type);
    }
    RegistryKey root = Open("");
    // An empty name and a null name both mean the key's default value, written as "@" in the file.
    // Its 12 characters and the NUL make 13 bytes.
    EXPECT_EQ(Query(root, ""), std::string("root default\0", 13));
    EXPECT_EQ(Query(root, nullptr), std::string("root default\0", 13));
    static_cast<void>(CloseRegistryKey(root));
    static_cast<void>(CloseRegistryKey(httpd));

    // Written back through the store, each keeps its type and bytes.
    RegistryKey copy = Create("Copy");
    // All rows are written before the first is read back, so one value disturbing another would
    // show.
    for (const Row& row : rows)
        ASSERT_EQ(SetRegistryValue(copy, row.name, row.type, row.bytes.data(), row.bytes.size()), 0) << row.name;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t type = 99;
        EXPECT_EQ(Query(copy, row.name, &type), row.bytes);
        EXPECT_EQ(type, row.type);
    }
    static_cast<void>(CloseRegistryKey(copy));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheCaseTheyWereCreatedWith)
{
    RegistryKey first = Create("Software\\MixedCase");
    // Creating a key that exists opens it, whatever the case, so both handles lead to the same key
    // and the second write below replaces the value of the first.
    RegistryKey again = Create("SOFTWARE\\mixedcase");
    ASSERT_EQ(SetRegistryText(first, "Port Number", "1"), 0);
    ASSERT_EQ(SetRegistryText(again, "PORT NUMBER", "2"), 0);
    RegistryKey opened = Open("software\\MIXEDCASE");
    EXPECT_EQ(Query(opened, "port number"), std::string("2\0", 2));
    RegistryKey software = Open("SOFTWARE");
    EXPECT_EQ(SubKeys(software), std::vector<std::string>{"MixedCase"});
    // The parent gets a section of its own ahead of its child, although one call created both.
    EXPECT_EQ(Export(),
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\MixedCase]\r\n\"Port Number\"=\"2\"\r\n\r\n");
    // The path may be in any case, but the text shows the names as they were created. The parent's
    // section is left out.
    EXPECT_EQ(Export("SOFTWARE\\MIXEDCASE"),
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\MixedCase]\r\n\"Port Number\"=\"2\"\r\n\r\n");
    for (RegistryKey key : {first, again, opened, software}) static_cast<void>(CloseRegistryKey(key));
}

TEST_F(RegistryTest, SubKeysEnumerateByUpperCasedBytesAndValuesByFirstSet)
{
    RegistryKey parent = Create("Order");
    for (const char* name : {"b", "_x", "\xC3\xA9", "A", "Z", "a2", "9", "10"})
        static_cast<void>(CloseRegistryKey(Create((std::string("Order\\") + name).c_str())));
    // Names are compared byte by byte in upper case. "10" comes before "9", "a2" counts as "A2",
    // and "_" (5F) follows "Z" (5A), while in lower case it would come before the letters. Bytes
    // outside ASCII come last.
    const std::vector<std::string> expected = {"10", "9", "A", "a2", "b", "Z", "_x", "\xC3\xA9"};
    EXPECT_EQ(SubKeys(parent), expected);
    SetRegistryHivePath(hive.c_str());
    // The order must survive a fresh read of the file, and the handle taken earlier still works
    // after it.
    EXPECT_EQ(SubKeys(parent), expected);
    char name[16];
    // The index just past the last sub-key has to fail, since callers count up until then.
    EXPECT_NE(EnumRegistryKey(parent, static_cast<std::uint32_t>(expected.size()), name, sizeof name), 0);

    // The last write hits the existing "a": it replaces the data, but neither the name nor its
    // place in the order.
    for (const char* value : {"c", "a", "b", "A"}) ASSERT_EQ(SetRegistryText(parent, value, value), 0);
    const std::string values =
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Order]\r\n\"c\"=\"c\"\r\n\"a\"=\"A\"\r\n\"b\"=\"b\"\r\n\r\n";
    // The sub-keys follow in the export, so only its beginning is compared.
    EXPECT_EQ(Export("Order").substr(0, values.size()), values);
    static_cast<void>(CloseRegistryKey(parent));
}

TEST_F(RegistryTest, EnumeratedNameMustFitWithItsNul)
{
    static_cast<void>(CloseRegistryKey(Create("Keys\\HTTPD")));
    RegistryKey keys = Open("Keys");
    char buffer[16];
    std::memset(buffer, 0x5A, sizeof buffer);
    // "HTTPD" needs 5 characters and a NUL, so a capacity of 5 fails and 6 is enough. The failed
    // call must leave the buffer as it was, with no cut name in it.
    EXPECT_NE(EnumRegistryKey(keys, 0, buffer, 5), 0);
    for (char c : buffer) EXPECT_EQ(c, 0x5A);
    ASSERT_EQ(EnumRegistryKey(keys, 0, buffer, 6), 0);
    EXPECT_STREQ(buffer, "HTTPD");
    for (std::size_t i = 6; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x5A);
    static_cast<void>(CloseRegistryKey(keys));
}

TEST_F(RegistryTest, QueriedBytesMustFitTheCapacity)
{
    RegistryKey key = Create("Values");
    ASSERT_EQ(SetRegistryText(key, "Port Number", "80"), 0);
    char buffer[8];
    std::memset(buffer, 0x5A, sizeof buffer);
    std::size_t size = 0;
    std::uint32_t type = 0;
    // The stored text is "80" and its NUL, 3 bytes. With room for 2 the call fails and copies
    // nothing, since half a value could pass for a whole one.
    EXPECT_NE(QueryRegistryValue(key, "Port Number", buffer, 2, &size, &type), 0);
    for (char c : buffer) EXPECT_EQ(c, 0x5A);
    ASSERT_EQ(QueryRegistryValue(key, "Port Number", buffer, 3, &size, &type), 0);
    EXPECT_EQ(std::string(buffer, 3), std::string("80\0", 3));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, kRegSz);
    for (std::size_t i = 3; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x5A);

    size = 0;
    // With no buffer and no capacity the call only reports the size, and the type may be left out.
    EXPECT_EQ(QueryRegistryValue(key, "Port Number", nullptr, 0, &size, nullptr), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_NE(QueryRegistryValue(key, "Missing", buffer, sizeof buffer, &size, &type), 0);
    EXPECT_STREQ(LastRegistryError(), "value not found");
    static_cast<void>(CloseRegistryKey(key));
}

TEST_F(RegistryTest, KeyOpenedForReadingRefusesChanges)
{
    static_cast<void>(CloseRegistryKey(Create("Fixed\\Child")));
    std::string before = ReadWholeFile(hive);
    RegistryKey fixed = Open("Fixed");
    RegistryKey created = nullptr;
    // The right is tied to the handle, not to the key: setting a value, deleting a child and
    // creating one are all refused, and the hive keeps its bytes.
    EXPECT_NE(SetRegistryText(fixed, "x", "y"), 0);
    EXPECT_STREQ(LastRegistryError(), "key opened for reading only");
    EXPECT_NE(DeleteRegistryKey(fixed, "Child"), 0);
    EXPECT_NE(CreateRegistryKey(fixed, "New", &created), 0);
    EXPECT_EQ(ReadWholeFile(hive), before);
    static_cast<void>(CloseRegistryKey(fixed));
}

TEST_F(RegistryTest, MissingHiveReadsEmptyAndTheFirstWriteCreatesItsFolder)
{
    // A missing hive counts as an empty tree, so the root can be opened although no file exists.
    RegistryKey root = Open("");
    char name[16];
    EXPECT_NE(EnumRegistryKey(root, 0, name, sizeof name), 0);
    static_cast<void>(CloseRegistryKey(root));
    RegistryKey missing = nullptr;
    EXPECT_NE(OpenRegistryKey(LocalMachineKey(), "Software", kRegistryRead, &missing), 0);
    EXPECT_STREQ(LastRegistryError(), "key not found");
    EXPECT_EQ(Export(), "REGEDIT4\r\n\r\n");
    // None of the reads above may create anything, not even the folder.
    EXPECT_FALSE(FileExists(dir.File("etc")));

    // The first change creates the folders above the hive, then the hive. The helper file used for
    // writing must be gone afterwards.
    RegistryKey key = Create("Software");
    EXPECT_EQ(ReadWholeFile(hive), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n");
    EXPECT_FALSE(FileExists(hive + ".tmp"));
    static_cast<void>(CloseRegistryKey(key));
}

// A new hive is readable by all whatever the mask; a replaced one keeps the
// rights an administrator gave it.
TEST_F(RegistryTest, ANewHiveIsReadableByAllAndAReplacedOneKeepsItsRights)
{
    // With this mask an ordinary new file would get 0600 at most, so 0644 shows that the rights
    // are set explicitly. The old mask is put back before any assertion can end the test.
    const unsigned mask = test::SetCreationMask(077);
    RegistryKey key = Create("K");
    test::SetCreationMask(mask);
    unsigned mode = 0;
    ASSERT_TRUE(test::ReadFileMode(hive, &mode));
    EXPECT_EQ(mode & 07777, 0644u);

    ASSERT_TRUE(test::SetFileMode(hive, 0600));
    ASSERT_EQ(SetRegistryText(key, "v", "1"), 0) << LastRegistryError();
    // Shows that the hive was really written again; otherwise its unchanged rights would prove
    // nothing.
    EXPECT_EQ(ReadWholeFile(hive), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"1\"\r\n\r\n");
    ASSERT_TRUE(test::ReadFileMode(hive, &mode));
    EXPECT_EQ(mode & 07777, 0600u);
    EXPECT_FALSE(FileExists(hive + ".tmp"));
    static_cast<void>(CloseRegistryKey(key));
}

// What touch leaves, and what Windows editors save (a UTF-8 byte-order mark
// before the header), are hives like any other; the store writes neither form.
TEST_F(RegistryTest, EmptyFileIsAnEmptyHiveAndAByteOrderMarkIsAccepted)
{
    struct Row {
        const char* name;
        std::string text;
        std::string port;  // the value's bytes, its NUL included
    };
    // The length 3 takes in the literal's own closing NUL, as text values are stored with one.
    const Row rows[] = {
        {"empty file", "", "<missing>"},
        {"byte-order mark", "\xEF\xBB\xBFREGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\HTTPD]\r\n\"Port\"=\"81\"\r\n",
         std::string("81", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteHive(row.text);
        RegistryKey root = Open("");
        char name[16];
        // The empty file must open without an error and list no key, while the other must list
        // one.
        EXPECT_EQ(EnumRegistryKey(root, 0, name, sizeof name) == 0, row.text.size() > 0);
        static_cast<void>(CloseRegistryKey(root));
        // Opens the key in the row that has it and creates it in the other, so both rows go
        // through a write.
        RegistryKey httpd = Create("HTTPD");
        EXPECT_EQ(Query(httpd, "Port"), row.port);
        ASSERT_EQ(SetRegistryText(httpd, "Threads", "4"), 0) << LastRegistryError();
        static_cast<void>(CloseRegistryKey(httpd));
        std::string written = ReadWholeFile(hive);
        // The written file begins with the header itself: the byte-order mark is accepted on
        // reading but not carried over.
        EXPECT_TRUE(written.starts_with("REGEDIT4\r\n")) << written;
        EXPECT_NE(written.find("\"Threads\"=\"4\""), std::string::npos);
        std::remove(hive.c_str());
    }
}

TEST_F(RegistryTest, HandleOfAKeyDeletedMeanwhileFails)
{
    RegistryKey child = Create("Parent\\Child");
    // Deleting a key takes everything below it along, so the handle on the child now leads nowhere
    // and has to fail, not bring the key back.
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), "PARENT"), 0);
    EXPECT_NE(SetRegistryText(child, "x", "y"), 0);
    EXPECT_STREQ(LastRegistryError(), "key not found");
    EXPECT_NE(DeleteRegistryKey(LocalMachineKey(), "Parent"), 0);
    EXPECT_EQ(Export(), "REGEDIT4\r\n\r\n");
    static_cast<void>(CloseRegistryKey(child));

    // Another process removes the key by rewriting the hive.
    RegistryKey other = Create("Other");
    ASSERT_EQ(SetRegistryText(other, "x", "y"), 0);
    WriteHive("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Else]\r\n\r\n");
    // The handle was valid until the file changed. Each call looks at the current hive first, so a
    // removal by another process is seen at the next use.
    EXPECT_EQ(Query(other, "x"), "<missing>");
    EXPECT_STREQ(LastRegistryError(), "key not found");
    char name[16];
    EXPECT_NE(EnumRegistryKey(other, 0, name, sizeof name), 0);
    static_cast<void>(CloseRegistryKey(other));
}

TEST_F(RegistryTest, RereadsTheHiveOnlyWhenItsSizeOrTimeChanged)
{
    WriteHive("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"one\"\r\n\r\n");
    // A fixed time makes the test independent of how finely the file system keeps time.
    SetModificationTime(hive, 1000000);
    RegistryKey key = Open("K");
    EXPECT_EQ(Query(key, "v"), std::string("one\0", 4));

    // Same size and time, rewritten in place: the cached tree stands.
    WriteWholeFile(hive, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"two\"\r\n\r\n");
    SetModificationTime(hive, 1000000);
    // "one" and "two" have the same length, so neither size nor time gives the rewrite away and
    // the old value is returned.
    EXPECT_EQ(Query(key, "v"), std::string("one\0", 4));
    // One second more is enough to make the store read the file again.
    SetModificationTime(hive, 1000001);
    EXPECT_EQ(Query(key, "v"), std::string("two\0", 4));
    static_cast<void>(CloseRegistryKey(key));
}

// Counts what two processes wrote; each adds its own values and increments
// a shared counter in transactions.
int RunWriter(const std::string& hive, const std::string& prefix, int count)
{
    // Runs in a child process. Each failing step returns its own number, so the exit status tells
    // which one went wrong.
    SetRegistryHivePath(hive.c_str());
    RegistryKey key = nullptr;
    if (OpenRegistryKey(LocalMachineKey(), "Shared", kRegistryReadWrite, &key) != 0) return 1;
    for (int i = 0; i < count; ++i) {
        // Written outside a transaction, so this change takes and releases the lock by itself. It
        // must not drop values the other process has added meanwhile.
        if (SetRegistryText(key, (prefix + std::to_string(i)).c_str(), "set") != 0) return 2;
        // The transaction keeps the other writer out from reading the counter to storing it.
        // Without it both could read 7 and both store 8, losing one step.
        if (BeginRegistryTransaction() != 0) return 3;
        // The zero fill and the capacity of one less than the buffer make sure that atoi finds a
        // closing NUL.
        char buffer[16] = {};
        if (QueryRegistryValue(key, "Counter", buffer, sizeof buffer - 1, nullptr, nullptr) != 0) return 4;
        if (SetRegistryText(key, "Counter", std::to_string(std::atoi(buffer) + 1).c_str()) != 0) return 5;
        if (CommitRegistryTransaction() != 0) return 6;
    }
    return 0;
}

TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNoChangeAndNeverTearTheFile)
{
    constexpr int kCount = 40;
    // The key and its counter must exist before the children start, as they open the key and do
    // not create it.
    RegistryKey shared = Create("Shared");
    ASSERT_EQ(SetRegistryText(shared, "Counter", "0"), 0);
    std::vector<int> children;
    for (const char* prefix : {"first-", "second-"}) {
        int child = test::StartChild([&] { return RunWriter(hive, prefix, kCount); });
        ASSERT_GE(child, 0);
        children.push_back(child);
    }
    int running = 2;
    int reads = 0;
    // Reads the file directly, past the store and its lock, while the writers are busy. This works
    // only if a new version replaces the old one as a whole; a file written in place could be
    // caught half done.
    while (running > 0) {
        // Every version a reader can see is a whole hive.
        std::string text = ReadWholeFile(hive);
        std::vector<RegChange> changes;
        std::string error;
        ASSERT_EQ(ParseRegFile(text, kRegFileHive, hive, &changes, &error), 0) << error;
        ++reads;
        // Counted anew in each round: a child that has ended is set to 0 and skipped, and the loop
        // stops when none is left.
        running = 0;
        for (int& child : children) {
            int status = 0;
            if (child == 0) continue;
            // Asks without waiting, so that reading goes on while the child runs. A result of 1
            // means that it has ended and its status is filled in.
            if (test::CollectChild(child, false, &status) == 1) {
                EXPECT_EQ(status, 0) << "writer status " << status;
                child = 0;
            } else {
                ++running;
            }
        }
    }
    EXPECT_GT(reads, 0);
    // Two writers with 40 steps each must give 80; any lost update would leave less. The handle
    // was opened before the children wrote, yet it sees their changes.
    EXPECT_EQ(Query(shared, "Counter"), std::to_string(2 * kCount) + '\0');
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(Query(shared, ("first-" + std::to_string(i)).c_str()), std::string("set\0", 4));
        EXPECT_EQ(Query(shared, ("second-" + std::to_string(i)).c_str()), std::string("set\0", 4));
    }
    EXPECT_FALSE(FileExists(hive + ".tmp"));
    static_cast<void>(CloseRegistryKey(shared));
}

TEST_F(RegistryTest, MalformedHiveIsRefusedWithItsLineAndLeftUntouched)
{
    const std::string header = "REGEDIT4\r\n\r\n";
    const std::string key = "[HKEY_LOCAL_MACHINE\\A]\r\n";
    struct Row {
        const char* name;
        std::string text;
        int line;
        const char* reason;
    };
    const Row rows[] = {
        {"blank line only", "\r\n", 1, "missing REGEDIT4 header"},
        {"other header", "REGEDIT5\r\n\r\n", 1, "missing REGEDIT4 header"},
        {"value before any key", header + "\"a\"=\"b\"\r\n", 3, "value outside a key"},
        {"unclosed key", header + "[HKEY_LOCAL_MACHINE\\A\r\n", 3, "malformed key line"},
        {"text after key", header + "[HKEY_LOCAL_MACHINE\\A] x\r\n", 3, "malformed key line"},
        {"other root", header + "[HKEY_CURRENT_USER\\A]\r\n", 3, "key outside HKEY_LOCAL_MACHINE"},
        {"not a root", header + "[Software\\A]\r\n", 3, "malformed key line"},
        {"empty key name", header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", 3, "empty key name"},
        {"key deletion", header + "[-HKEY_LOCAL_MACHINE\\A]\r\n", 3, "deletion in a hive"},
        {"value deletion", header + key + "\"a\"=-\r\n", 4, "deletion in a hive"},
        {"unclosed name", header + key + "\"a\r\n", 4, "malformed value name"},
        {"no equals sign", header + key + "\"a\" =\"b\"\r\n", 4, "malformed value"},
        {"unknown escape", header + key + "\"a\"=\"b\\q\"\r\n", 4, "malformed text value"},
        {"text after text", header + key + "\"a\"=\"b\" c\r\n", 4, "malformed text value"},
        {"unclosed text", header + key + "\"a\"=\"b\r\n", 4, "malformed text value"},
        {"long dword", header + key + "\"a\"=dword:000000001\r\n", 4, "malformed dword value"},
        {"bad dword", header + key + "\"a\"=dword:12g4\r\n", 4, "malformed dword value"},
        {"one hex digit", header + key + "\"a\"=hex:1,02\r\n", 4, "malformed hex value"},
        {"trailing comma", header + key + "\"a\"=hex:01,\r\n", 4, "malformed hex value"},
        {"missing comma", header + key + "\"a\"=hex:01 02\r\n", 4, "malformed hex value"},
        {"unclosed type", header + key + "\"a\"=hex(2:00\r\n", 4, "malformed hex value"},
        {"bad continuation", header + key + "\"a\"=hex:01,\\\r\n  zz\r\n", 5, "malformed hex value"},
        {"continuation at end", header + key + "\"a\"=hex:01,\\\r\n", 4,
         "hex value continues past the end of the file"},
        {"unknown data", header + key + "\"a\"=text\r\n", 4, "malformed value"},
        {"stray line", header + key + "\"a\"=\"b\"\r\ngarbage\r\n", 5, "malformed line"},
        {"NUL byte", header + key + std::string("\"a\"=\"b\0\"\r\n", 10), 4, "NUL byte in the file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteHive(row.text);
        const std::string expected = hive + ":" + std::to_string(row.line) + ": " + row.reason;
        RegistryKey key = nullptr;
        EXPECT_NE(OpenRegistryKey(LocalMachineKey(), "", kRegistryRead, &key), 0);
        EXPECT_EQ(LastRegistryError(), expected);
        // Changes are refused for the same reason as reads. If the store took a malformed hive for
        // an empty one, the next write would wipe out whatever it still held.
        EXPECT_NE(CreateRegistryKey(LocalMachineKey(), "New", &key), 0);
        EXPECT_EQ(LastRegistryError(), expected);
        EXPECT_NE(SetRegistryText(LocalMachineKey(), "x", "y"), 0);
        EXPECT_NE(DeleteRegistryKey(LocalMachineKey(), "A"), 0);
        // A begin that fails must leave no transaction open, or the next row would start inside
        // one.
        EXPECT_NE(BeginRegistryTransaction(), 0);
        EXPECT_EQ(ReadWholeFile(hive), row.text);
        EXPECT_FALSE(FileExists(hive + ".tmp"));
    }
}

// UTF-16LE with BOM, as Windows' regedit exports.
std::string Utf16File(const std::string& utf8)
{
    // The first two bytes are the byte-order mark for low byte first, the order in which each unit
    // is appended below.
    std::string out = "\xFF\xFE";
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many bytes follow: C3 one, E2 two, F0 three. The input must be
        // whole UTF-8, as the following bytes are read without a check.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The mask keeps the payload bits of the lead byte: 1F, 0F or 07 for one, two or three
        // following bytes. For C3 A9 this gives 3, and the loop makes (3 << 6) | 29 hex = E9.
        std::uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        if (code >= 0x10000) {
            // Codes from 10000 hex up need two units. For 1F600 the rest is F600, whose upper ten
            // bits give D83D and whose lower ten bits give DE00.
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

TEST_F(RegistryTest, WindowsUnicodeExportImports)
{
    // The import spells the key SOFTWARE. Creating it first as Software shows that the import
    // merges into it instead of adding a second key.
    static_cast<void>(CloseRegistryKey(Create("Software\\Dravent")));
    const std::string exported =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dravent\\Kelvo Server\\HTTPD]\r\n"
        "\"Port Number\"=\"8080\"\r\n"
        "\"Error Message Path\"=\"C:\\\\KELVO\\\\ERROR\\\\\"\r\n"
        "\"Greeting\"=\"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80\"\r\n"
        "\"Path\"=hex(2):25,00,50,00,41,00,\\\r\n"
        "  54,00,48,00,25,00,00,00\r\n"
        "\"Flags\"=dword:00000001\r\n"
        "\r\n";
    const std::string file = dir.File("export.reg");
    WriteWholeFile(file, Utf16File(exported));
    ASSERT_EQ(ImportRegistryFile(file.c_str()), 0) << LastRegistryError();

    RegistryKey httpd = Open(kHttpdPath);
    std::uint32_t type = 0;
    EXPECT_EQ(Query(httpd, "Port Number"), std::string("8080\0", 5));
    EXPECT_EQ(Query(httpd, "Error Message Path"), std::string("C:\\KELVO\\ERROR\\\0", 16));
    // The text comes back as UTF-8: 3 + 2 bytes for the first word, 3 and 4 for the two symbols, 2
    // blanks and the NUL make 15.
    EXPECT_EQ(Query(httpd, "Greeting"), std::string("caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80\0", 15));
    // In this format the hex form of a text holds UTF-16 units. The 14 bytes, spread over two
    // lines, are 7 units and become the 7 bytes of "%PATH%" and its NUL.
    EXPECT_EQ(Query(httpd, "Path", &type), std::string("%PATH%\0", 7));
    EXPECT_EQ(type, kRegExpandSz);
    EXPECT_EQ(Query(httpd, "Flags", &type), std::string("\1\0\0\0", 4));
    EXPECT_EQ(type, kRegDword);
    // Merged into the existing key, which keeps its name.
    EXPECT_EQ(SubKeys(LocalMachineKey()), std::vector<std::string>{"Software"});
    static_cast<void>(CloseRegistryKey(httpd));

    // A lone surrogate is refused with its line, and nothing changes.
    std::string before = ReadWholeFile(hive);
    WriteWholeFile(file, Utf16File("Windows Registry Editor Version 5.00\r\n\r\n") + std::string("\x00\xD8[\0", 4));
    EXPECT_NE(ImportRegistryFile(file.c_str()), 0);
    EXPECT_EQ(LastRegistryError(), file + ":3: malformed UTF-16");
    EXPECT_EQ(ReadWholeFile(hive), before);

    // A high surrogate followed by one stray byte ends the file: refused
    // without reading past it.
    WriteWholeFile(file, std::string("\xFF\xFE\x00\xD8\x00", 5));
    EXPECT_NE(ImportRegistryFile(file.c_str()), 0);
    EXPECT_EQ(ReadWholeFile(hive), before);
}

TEST_F(RegistryTest, ImportAppliesDeletionsAndMergesInOneWrite)
{
    // Old has a child, so its deletion below has to take a whole branch along.
    WriteHive(
        "REGEDIT4\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Keep]\r\n\"a\"=\"1\"\r\n\"gone\"=\"x\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Old]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Old\\Deep]\r\n\"v\"=\"1\"\r\n\r\n");
    const std::string file = dir.File("change.reg");
    WriteWholeFile(file,
                   "REGEDIT4\n"
                   "; hand-written, LF line ends\n"
                   "[-HKEY_LOCAL_MACHINE\\Old]\n"
                   "[-HKEY_LOCAL_MACHINE\\Never There]\n"
                   "[hkey_local_machine\\KEEP]\n"
                   "\"gone\"=-\n"
                   "\"A\"=\"2\"\n"
                   "\"b\"=dword:ff\n"
                   "[HKEY_LOCAL_MACHINE\\New\\Sub]\n"
                   "@=\"default\"\n");
    // Deleting a key that does not exist is no error, and neither lower case in the root's name
    // nor LF line ends matter.
    ASSERT_EQ(ImportRegistryFile(file.c_str()), 0) << LastRegistryError();
    // The value "a" keeps its name and place but takes the new data, the short dword is written
    // with all eight digits, and New gets its own section although the import names only New\Sub.
    EXPECT_EQ(ReadWholeFile(hive),
              "REGEDIT4\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Keep]\r\n\"a\"=\"2\"\r\n\"b\"=dword:000000ff\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\New]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\New\\Sub]\r\n@=\"default\"\r\n\r\n");

    // A value in a deleted key is refused, with the import file's name.
    std::string before = ReadWholeFile(hive);
    WriteWholeFile(file, "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Keep]\r\n\"a\"=\"1\"\r\n");
    EXPECT_NE(ImportRegistryFile(file.c_str()), 0);
    EXPECT_EQ(LastRegistryError(), file + ":4: value in a deleted key");
    EXPECT_EQ(ReadWholeFile(hive), before);
}

TEST_F(RegistryTest, TransactionWritesOnceOnCommitWhileOtherWritersWait)
{
    static_cast<void>(CloseRegistryKey(Create("Base")));
    const std::string before = ReadWholeFile(hive);
    ASSERT_TRUE(FileExists(hive));

    // A writer in another process, started once the transaction is open.
    int go[2];
    // The pipe holds the child back until the transaction is open and has changes pending.
    ASSERT_TRUE(test::MakePipe(&go[0], &go[1]));
    // The child starts before the transaction begins, so it carries no copy of an open one and has
    // to take the lock like any other process.
    int child = test::StartChild([&] {
        char byte = 0;
        if (test::ReadSome(go[0], &byte, 1) != 1) return 1;
        SetRegistryHivePath(hive.c_str());
        RegistryKey base = nullptr;
        if (OpenRegistryKey(LocalMachineKey(), "Base", kRegistryReadWrite, &base) != 0) return 2;
        return SetRegistryText(base, "from child", "1") == 0 ? 0 : 3;
    });
    ASSERT_GE(child, 0);

    ASSERT_EQ(BeginRegistryTransaction(), 0) << LastRegistryError();
    // Transactions do not nest. The refused second begin leaves the first one open, as the changes
    // below go on in it.
    EXPECT_NE(BeginRegistryTransaction(), 0);
    RegistryKey a = Create("Batch\\A");
    ASSERT_EQ(SetRegistryText(a, "x", "1"), 0);
    ASSERT_EQ(SetRegistryText(a, "y", "2"), 0);
    static_cast<void>(CloseRegistryKey(Create("Batch\\B")));
    // Created and deleted before the commit, so B must not show up in the file at all.
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), "Batch\\B"), 0);
    // Reads inside the transaction see its own changes.
    EXPECT_EQ(Query(a, "y"), std::string("2\0", 2));
    ASSERT_EQ(test::WriteSome(go[1], "g", 1), 1);
    // The child waits on the hive's lock (shown in /proc/locks with "->").
    EXPECT_TRUE(WaitUntil([] { return ReadWholeFile("/proc/locks").find("->") != std::string::npos; }, 5000));
    // The child is blocked and the transaction has several changes pending, so the file must still
    // hold its old bytes.
    EXPECT_EQ(ReadWholeFile(hive), before);
    int status = 0;
    // A result of 0 without waiting means that the child is still running, so its write has not
    // slipped past the lock.
    EXPECT_EQ(test::CollectChild(child, false, &status), 0);

    // Writes all pending changes and lets the child go on; the next line waits for it to end.
    ASSERT_EQ(CommitRegistryTransaction(), 0) << LastRegistryError();
    ASSERT_EQ(test::CollectChild(child, true, &status), 1);
    EXPECT_EQ(status, 0);
    // Both sets of changes are there. Had the child worked on a tree read before it got the lock,
    // its write would have removed Batch again.
    EXPECT_EQ(ReadWholeFile(hive),
              "REGEDIT4\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Base]\r\n\"from child\"=\"1\"\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Batch]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Batch\\A]\r\n\"x\"=\"1\"\r\n\"y\"=\"2\"\r\n\r\n");
    test::CloseDescriptor(go[0]);
    test::CloseDescriptor(go[1]);
    static_cast<void>(CloseRegistryKey(a));
}

TEST_F(RegistryTest, AbortedTransactionLeavesTheHiveAsItWas)
{
    RegistryKey key = Create("Base");
    ASSERT_EQ(SetRegistryText(key, "v", "old"), 0);
    const std::string before = ReadWholeFile(hive);
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    ASSERT_EQ(SetRegistryText(key, "v", "new"), 0);
    // Drops the pending change from memory as well as from the file, so the next query gives "old"
    // again.
    AbortRegistryTransaction();
    EXPECT_EQ(Query(key, "v"), std::string("old\0", 4));
    EXPECT_EQ(ReadWholeFile(hive), before);
    // With the transaction gone there is nothing to commit, which is an error and not a silent
    // success.
    EXPECT_NE(CommitRegistryTransaction(), 0);
    static_cast<void>(CloseRegistryKey(key));
}

// Enumeration inside a transaction sees its changes before the hive does.
TEST_F(RegistryTest, EnumerationInsideATransactionSeesItsChanges)
{
    RegistryKey key = Create("E");
    ASSERT_EQ(SetRegistryText(key, "b", "1"), 0);
    ASSERT_EQ(SetRegistryText(key, "a", "1"), 0);
    static_cast<void>(CloseRegistryKey(Create("E\\Old")));
    const std::string before = ReadWholeFile(hive);

    ASSERT_EQ(BeginRegistryTransaction(), 0);
    ASSERT_EQ(SetRegistryText(key, "d", "2"), 0);
    ASSERT_EQ(SetRegistryText(key, "A", "2"), 0);  // set before: keeps its place
    ASSERT_EQ(SetRegistryText(key, "c", "2"), 0);
    static_cast<void>(CloseRegistryKey(Create("E\\New")));
    ASSERT_EQ(DeleteRegistryKey(key, "old"), 0);
    // Values keep the order in which they were first set: b and a from before, then d and c in the
    // order of this transaction. Sub-keys show New and no longer Old, which was deleted as "old".
    EXPECT_EQ(Values(key), (std::vector<std::string>{"b", "a", "d", "c"}));
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"New"});
    AbortRegistryTransaction();
    // The abort undoes additions, the overwrite and the deletion together, so both lists are as
    // they were.
    EXPECT_EQ(Values(key), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Old"});
    EXPECT_EQ(ReadWholeFile(hive), before);

    // A key deleted and made again holds only what was set since.
    ASSERT_EQ(BeginRegistryTransaction(), 0);
    ASSERT_EQ(DeleteRegistryKey(LocalMachineKey(), "E"), 0);
    std::string name;
    // The key is gone inside the transaction, so the handle opened earlier fails although the file
    // still has the key.
    EXPECT_NE(EnumRegistryValue(key, 0, &name), 0);
    EXPECT_STREQ(LastRegistryError(), "key not found");
    RegistryKey again = Create("E");
    ASSERT_EQ(SetRegistryText(again, "z", "3"), 0);
    static_cast<void>(CloseRegistryKey(Create("E\\Y")));
    // The old handle works again and shows the new key's content, so it finds its key by path at
    // each use. The former values b and a must not return.
    EXPECT_EQ(Values(key), std::vector<std::string>{"z"});
    EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Y"});
    EXPECT_EQ(ReadWholeFile(hive), before);
    ASSERT_EQ(CommitRegistryTransaction(), 0) << LastRegistryError();
    // The commit replaces the former key as a whole: the file has z and the child Y, and nothing
    // of b, a or Old.
    EXPECT_EQ(ReadWholeFile(hive), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\E]\r\n\"z\"=\"3\"\r\n\r\n"
                                   "[HKEY_LOCAL_MACHINE\\E\\Y]\r\n\r\n");
    for (RegistryKey opened : {key, again}) static_cast<void>(CloseRegistryKey(opened));
}

}  // namespace
}  // namespace kelvo
