#pragma once
// Internal to the POSIX backend: the stamp of what a stat found.
#include <sys/stat.h>

#include "platform/file_stamp.h"

namespace kelvo {

inline FileStamp StampOfStat(const struct stat& info)
{
    FileStamp stamp;
    stamp.known = true;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
    stamp.mode = info.st_mode & 07777;
    return stamp;
}

}  // namespace kelvo
