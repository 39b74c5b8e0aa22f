#include "platform/threads.h"

#include <new>
#include <process.h>

#include "platform/win32/windows_api.h"

namespace kelvo {

// Name resolution and the C library's own calls want more than 32 KiB.
constexpr std::size_t kMinimumStack = 256 * 1024;

struct ThreadRecord {
    HANDLE thread;
    std::function<void()> body;
};

namespace {
unsigned __stdcall RunThread(void* argument)
{
    static_cast<ThreadRecord*>(argument)->body();
    return 0;
}
}  // namespace

int StartThread(std::function<void()> body, std::size_t stackSize, ThreadHandle* thread)
{
    auto* record = new (std::nothrow) ThreadRecord{nullptr, std::move(body)};
    if (record == nullptr) return -1;
    std::size_t size = stackSize < kMinimumStack ? kMinimumStack : stackSize;
    // _beginthreadex, not CreateThread: the C library's per-thread state is set up.
    std::uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(size), RunThread, record,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        delete record;
        return -1;
    }
    record->thread = reinterpret_cast<HANDLE>(handle);
    *thread = record;
    return 0;
}

void JoinThread(ThreadHandle thread)
{
    if (thread == nullptr) return;
    WaitForSingleObject(thread->thread, INFINITE);
    CloseHandle(thread->thread);
    delete thread;
}

}  // namespace kelvo
