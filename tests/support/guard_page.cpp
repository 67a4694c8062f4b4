/*
 * Reserves whole writable pages plus one more whose access is then taken away, and right-aligns
 * bytes against that boundary; a guard is made first, filled any number of times, then released.
 */
#include "guard_page.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zeltest {

namespace {

size_t pageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return size_t(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

bool guardPageMake(GuardPage& guard, size_t bytes) {
    const size_t page = pageSize();
    // Rounds up to whole pages, since protection applies per page: with 4096-byte pages, 5000
    // bytes give room 8192 and mapped 12288.
    const size_t room = (bytes + page - 1) / page * page;
    const size_t mapped = room + page;
#if defined(_WIN32)
    void* base = VirtualAlloc(nullptr, mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) return false;
    DWORD old = 0;
    if (!VirtualProtect(static_cast<uint8_t*>(base) + room, page, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return false;
    }
#else
    void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    if (mprotect(static_cast<uint8_t*>(base) + room, page, PROT_NONE) != 0) {
        munmap(base, mapped);
        return false;
    }
#endif
    // Set only once both steps succeeded, so a failure leaves the guard as it was.
    guard.base = static_cast<uint8_t*>(base);
    guard.room = room;
    guard.mapped = mapped;
    return true;
}

void guardPageRelease(GuardPage& guard) {
    if (guard.base == nullptr) return;
#if defined(_WIN32)
    VirtualFree(guard.base, 0, MEM_RELEASE);
#else
    munmap(guard.base, guard.mapped);
#endif
    // The null base makes a second release a no-op.
    guard = GuardPage{};
}

const uint8_t* guardPagePlace(GuardPage& guard, const uint8_t* bytes, size_t count) {
    if (count > guard.room) count = guard.room;
    // With room 8192 and count 10 this is offset 8182; a count of 0 yields the inaccessible page
    // itself.
    uint8_t* at = guard.base + guard.room - count;
    if (count > 0) std::memcpy(at, bytes, count);
    return at;
}

}  // namespace zeltest
