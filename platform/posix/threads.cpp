#include "platform/threads.h"

#include <limits.h>
#include <new>
#include <pthread.h>

namespace kelvo {

// Name resolution in glibc needs far more than 32 KiB.
constexpr std::size_t kMinimumStack = 256 * 1024;

struct ThreadRecord {
    pthread_t thread;
    std::function<void()> body;
};

namespace {
void* RunThread(void* argument)
{
    static_cast<ThreadRecord*>(argument)->body();
    return nullptr;
}
}  // namespace

int StartThread(std::function<void()> body, std::size_t stackSize, ThreadHandle* thread)
{
    auto* record = new (std::nothrow) ThreadRecord{{}, std::move(body)};
    if (record == nullptr) return -1;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    std::size_t size = stackSize < kMinimumStack ? kMinimumStack : stackSize;
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, size);
    int result = pthread_create(&record->thread, &attributes, RunThread, record);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete record;
        return -1;
    }
    *thread = record;
    return 0;
}

void JoinThread(ThreadHandle thread)
{
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    // Only after the join, because the thread runs the body stored in the record.
    delete thread;
}

namespace {

// What AtThreadEnd registered, as the value of a key whose destructor runs
// as any thread ends, with the thread's storage still there.
struct EndHook {
    void (*release)(void*);
    void* object;
    EndHook* next;
};

void RunEndHooks(void* first)
{
    for (auto* hook = static_cast<EndHook*>(first); hook != nullptr;) {
        EndHook* next = hook->next;
        hook->release(hook->object);
        delete hook;
        hook = next;
    }
}

pthread_key_t EndHooksKey()
{
    static pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, RunEndHooks);
        return made;
    }();
    return key;
}

}  // namespace

void AtThreadEnd(void (*release)(void*), void* object)
{
    const pthread_key_t key = EndHooksKey();
    // Without room for the entry the object stays until the process ends.
    auto* hook = new (std::nothrow) EndHook{release, object, static_cast<EndHook*>(pthread_getspecific(key))};
    if (hook != nullptr) pthread_setspecific(key, hook);
}

}  // namespace kelvo
