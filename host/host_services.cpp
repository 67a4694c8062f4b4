// Stand-in for the host toolkit's services library: the allocator and the
// default message procedure that filters import, plus the controls of
// host_testing.h. Thread-safe: many filter instances may run at once.

#include "host_testing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> allocCount{0};
std::atomic<int64_t> failAt{0};      // allocation number (1-based) that fails once
std::atomic<int64_t> failFrom{0};    // allocation number from which all fail
std::atomic<HostTestMessageHook> messageHook{nullptr};
std::atomic<void*> messageContext{nullptr};

}  // namespace

extern "C" ZEL_HOST_API void* HostAlloc(uint32_t size, int32_t zeroFill) {
    const int64_t number = allocCount.fetch_add(1) + 1;
    const int64_t once = failAt.load();
    const int64_t from = failFrom.load();
    if ((once != 0 && number == once) || (from != 0 && number >= from)) {
        return nullptr;
    }
    // A zero-byte request still yields a distinct block, as malloc(0) may not.
    void* block = zeroFill ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (block != nullptr) {
        liveBlocks.fetch_add(1);
    }
    return block;
}

extern "C" ZEL_HOST_API void HostFree(void* block) {
    if (block == nullptr) {
        return;
    }
    liveBlocks.fetch_sub(1);
    std::free(block);
}

extern "C" ZEL_HOST_API int32_t HostDefaultProc(void* record, uint32_t message, uint64_t wparam,
                                                uint64_t lparam) {
    HostTestMessageHook hook = messageHook.load();
    if (hook != nullptr) {
        return hook(messageContext.load(), record, message, wparam, lparam);
    }
    return 0;
}

extern "C" ZEL_HOST_API int64_t HostTestLiveBlocks(void) { return liveBlocks.load(); }

extern "C" ZEL_HOST_API int64_t HostTestAllocCount(void) { return allocCount.load(); }

extern "C" ZEL_HOST_API void HostTestFailAllocation(int64_t n) {
    failAt.store(n == 0 ? 0 : allocCount.load() + n);
}

extern "C" ZEL_HOST_API void HostTestFailAllocationsFrom(int64_t n) {
    failFrom.store(n == 0 ? 0 : allocCount.load() + n);
}

extern "C" ZEL_HOST_API void HostTestSetMessageHook(HostTestMessageHook hook, void* context) {
    messageContext.store(context);
    messageHook.store(hook);
}
