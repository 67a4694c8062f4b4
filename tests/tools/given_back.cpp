// Preloaded into the zelflate program (LD_PRELOAD) by the tool tests, to
// play a race that memory short on every side makes possible: memory that a
// worker thread gives back is taken at once by the others. Once a thread
// other than the program's first has freed a block of at least
// ZEL_TEST_GIVEN_BACK bytes through operator delete, the next operator new
// on that thread fails (std::bad_alloc); the one after succeeds again. With
// ZEL_TEST_GIVEN_BACK unset nothing fails.
//
// The operators replaced are the plain ones (new, new[], delete, delete[],
// sized and not); they allocate with malloc as the library's do, so blocks
// of either kind may be freed by the other.

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

size_t threshold() {
    static const size_t bytes = [] {
        const char* text = std::getenv("ZEL_TEST_GIVEN_BACK");
        return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : size_t{0};
    }();
    return bytes;
}

const pid_t firstThread = getpid();
thread_local bool takenBack = false;

void* allocate(size_t size) {
    if (takenBack) {
        takenBack = false;
        throw std::bad_alloc();
    }
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    const size_t bytes = threshold();
    if (bytes != 0 && gettid() != firstThread && malloc_usable_size(block) >= bytes) takenBack = true;
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
