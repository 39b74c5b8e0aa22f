// Pages of their own from VirtualAlloc: committed zero-filled, resident only
// once touched, and released whole.
#include "platform/memory.h"

#include "platform/win32/windows_api.h"

namespace kelvo {

void* MapMemory(std::size_t size)
{
    if (size == 0) return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapMemory(void* block, std::size_t)
{
    // MEM_RELEASE frees the whole reservation and takes no size.
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace kelvo
