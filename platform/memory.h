#pragma once
// Memory taken from the system for one owner and given back to it whole.
#include <cstddef>

namespace kelvo {

// Zero-filled pages of their own for size bytes; nullptr when the system
// has none. Pages are resident only once touched.
[[nodiscard]] void* MapMemory(std::size_t size);
// Gives the pages of a MapMemory block of that size back to the system at once.
void UnmapMemory(void* block, std::size_t size);

}  // namespace kelvo
