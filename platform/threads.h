#pragma once
#include <cstddef>
#include <functional>

namespace kelvo {

struct ThreadRecord;
using ThreadHandle = ThreadRecord*;

// Starts body on a new thread with at least stackSize bytes of stack (raised
// to what the C library's own calls need). -1 when it cannot start.
[[nodiscard]] int StartThread(std::function<void()> body, std::size_t stackSize, ThreadHandle* thread);
// Waits for the thread to end and releases the handle.
void JoinThread(ThreadHandle thread);

}  // namespace kelvo
