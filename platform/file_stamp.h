#pragma once
// What tells one state of a file from another without reading it: a file is
// read again only once its stamp changed.
#include <cstdint>

namespace kelvo {

struct FileStamp {
    bool known = false;   // false: never looked at, differs from everything
    bool exists = false;  // a regular file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint32_t mode = 0;

    [[nodiscard]] bool SameAs(const FileStamp& other) const
    {
        if (!known || !other.known || exists != other.exists) return false;
        if (!exists) return true;
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
    }
};

}  // namespace kelvo
