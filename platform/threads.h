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

// Runs release(object) as the calling thread ends, the last registered
// first, while its storage is still there. On Windows only for a thread
// StartThread started (once its body has returned); another one keeps the
// object until the process ends.
void AtThreadEnd(void (*release)(void*), void* object);

// The calling thread's own T, made at its first use and destroyed as its
// thread ends (AtThreadEnd): for what a thread_local of a type with a
// destructor would hold. Such a thread_local must not be declared: where
// the C++ run-time frees a thread's thread_local storage before it runs
// their destructors (mingw-w64's emulated TLS), each one would free or
// write memory already given back, as the thread ends. Tag tells apart
// two objects of one type.
template <typename T, typename Tag = T>
T& ThreadOwned()
{
    thread_local T* object = nullptr;  // a pointer: nothing runs when the storage goes
    if (object == nullptr) {
        object = new T();
        AtThreadEnd(
            [](void* owned) {
                delete static_cast<T*>(owned);
                object = nullptr;
            },
            object);
    }
    return *object;
}

}  // namespace kelvo
