/*
 * Checks fixed-capacity text and the parsing helpers built on it by comparing results with literal
 * expectations. The text tests fill small buffers past their limit and read back both the success
 * flag and the content that was kept. The word tests run tables of lines through the copy
 * functions, checking the copied word and the returned index together, since that index is where a
 * caller would resume scanning.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(FixedText, AssignCutsAtCapacityAndReportsIt)
{
    FixedText<4> text;
    EXPECT_TRUE(text.Assign("abc"));
    EXPECT_EQ(text.view(), "abc");
    // The size counts the terminator, so FixedText<4> holds three characters; the fourth is
    // dropped and the result is false.
    EXPECT_FALSE(text.Assign("abcd"));
    EXPECT_EQ(text.view(), "abc");
    EXPECT_EQ(text.c_str()[3], '\0');
}

TEST(FixedText, AppendNeverWritesPastTheEnd)
{
    // The sentinel follows the text object, so a write running past that object would change its
    // bytes.
    struct Guarded {
        FixedText<6> text;
        char sentinel[8];
    } guarded;
    std::memset(guarded.sentinel, 0x5A, sizeof guarded.sentinel);
    EXPECT_TRUE(guarded.text.Assign("ab"));
    EXPECT_FALSE(guarded.text.Append("cdefgh"));
    EXPECT_EQ(guarded.text.view(), "abcde");
    for (char c : guarded.sentinel) EXPECT_EQ(c, 0x5A);
    EXPECT_FALSE(guarded.text.Append('x'));
    guarded.text.Cut(2);
    EXPECT_EQ(guarded.text.view(), "ab");
    // Two characters plus "-42" make five, exactly filling the six-byte text with its terminator.
    EXPECT_TRUE(guarded.text.AppendNumber(-42));
    EXPECT_EQ(guarded.text.view(), "ab-42");
}

TEST(Text, LeadingNumberRules)
{
    struct Row {
        const char* text;
        // Input beyond the range of long long is expected to stop at its maximum, not wrap.
        long long expected;
    } rows[] = {{"4x", 4}, {"x4", 0}, {"  -12z", -12}, {"+7", 7}, {"", 0}, {"\t 80abc", 80},
                {"99999999999999999999999", 9223372036854775807LL}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(LeadingNumber(row.text), row.expected);
    }
}

TEST(Text, ComparisonsIgnoreAsciiCaseOnly)
{
    EXPECT_TRUE(EqualsIgnoringCase("Keep-Alive", "keep-alive"));
    EXPECT_FALSE(EqualsIgnoringCase("Keep-Alive", "keep-alive "));
    // These bytes are a case pair in Latin-1 but lie outside ASCII, so they must differ.
    EXPECT_FALSE(EqualsIgnoringCase("\xE9", "\xC9"));
    EXPECT_TRUE(StartsWithIgnoringCase("http/1.0", "HTTP/"));
    EXPECT_FALSE(StartsWithIgnoringCase("HTT", "HTTP/"));
}


TEST(WordOperations, CopyWord)
{
    struct Row {
        const char* line;
        int start;
        const char* word;
        int next;
    };
    // The returned index is past the blanks after the word: "GET" ends at 3 and two spaces give 5.
    // A start on a blank yields an empty word, and a start past the end returns the length.
    const Row rows[] = {
        {"GET  /x HTTP/1.0", 0, "GET", 5},
        {"GET  /x HTTP/1.0", 5, "/x", 8},
        {"GET \t", 0, "GET", 5},
        {"  x", 0, "", 2},
        {"word", 4, "", 4},
        {"word", 9, "", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FixedText<16> word;
        EXPECT_EQ(CopyWord(word, row.line, row.start), row.next);
        EXPECT_EQ(word, row.word);
    }
    FixedText<16> word;
    // The explicit length keeps the bytes after the NUL in view, proving that the scan stops
    // there.
    EXPECT_EQ(CopyWord(word, std::string_view("ab\0 cd", 6), 0), 2);
    EXPECT_EQ(word, "ab");
    FixedText<4> small;
    bool fits = true;
    // Truncation shortens only the copy; scanning still passes all of "abcdef" and the blank,
    // reaching 7.
    EXPECT_EQ(CopyWord(small, "abcdef x", 0, &fits), 7);
    EXPECT_FALSE(fits);
    EXPECT_EQ(small, "abc");
}

TEST(WordOperations, CopyLastWordAndTrim)
{
    struct Row {
        const char* line;
        const char* word;
        int begin;
    };
    // A trailing blank means an empty last word that begins at the line's length, here 16.
    const Row rows[] = {
        {"GET / HTTP/1.0", "HTTP/1.0", 6},
        {"single", "single", 0},
        {"ends with blank ", "", 16},
        {"tab\tlast", "last", 4},
        {"", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FixedText<16> word;
        EXPECT_EQ(CopyLastWord(word, row.line), row.begin);
        EXPECT_EQ(word, row.word);
    }
    FixedText<16> text{"a b \t "};
    TrimTrailingBlanks(text);
    EXPECT_EQ(text, "a b");
    FixedText<16> blanks{" \t"};
    TrimTrailingBlanks(blanks);
    EXPECT_EQ(blanks, "");
}

}  // namespace
}  // namespace kelvo
