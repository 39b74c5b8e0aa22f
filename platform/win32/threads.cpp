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

// What AtThreadEnd registered, run by the thread itself once its body has
// returned: later, in the system's own end of the thread, the C++ run-time
// may already have freed the thread's storage. A pointer, so the list needs
// nothing when that storage goes.
struct EndHook {
    void (*release)(void*);
    void* object;
    EndHook* next;
};
thread_local EndHook* endHooks = nullptr;

void RunEndHooks()
{
    while (EndHook* hook = endHooks) {
        endHooks = hook->next;
        hook->release(hook->object);
        delete hook;
    }
}

unsigned __stdcall RunThread(void* argument)
{
    static_cast<ThreadRecord*>(argument)->body();
    RunEndHooks();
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

void AtThreadEnd(void (*release)(void*), void* object)
{
    // Without room for the entry the object stays until the process ends.
    auto* hook = new (std::nothrow) EndHook{release, object, endHooks};
    if (hook != nullptr) endHooks = hook;
}

}  // namespace kelvo
