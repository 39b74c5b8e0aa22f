/*
 * Compares IsAbsolutePath with a table of paths: those that start with a slash count as absolute,
 * while the empty string and a drive-letter path do not.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Paths, AbsoluteOnlyFromTheRoot)
{
    struct Row {
        const char* path;
        bool absolute;
    };
    const Row rows[] = {
        {"/srv/cgi-bin", true}, {"/", true}, {"cgi-bin", false}, {"./cgi-bin", false},
        {"", false},            {"C:\\cgi-bin", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsAbsolutePath(row.path), row.absolute);
    }
}

}  // namespace
}  // namespace kelvo
