/*
 * Takes zero-filled private pages straight from the kernel; UnmapMemory must get the size that
 * MapMemory was given.
 */
#include "platform/memory.h"

#include <sys/mman.h>

namespace kelvo {

void* MapMemory(std::size_t size)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void UnmapMemory(void* block, std::size_t size)
{
    if (block != nullptr) munmap(block, size);
}

}  // namespace kelvo
