// The module: its load-time routine, the module handle, and the resource
// strings. This is the one file that knows the platform (ELF, glibc); a
// Windows build has its own twin with DllMain and a string-table resource.

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "filter_shell.h"
#include "module_texts.h"
#include "zelflate/zelflate.h"

// The resource strings (ZelStringTable in zelflate.h), read by the host
// through the module handle; their texts are those of zelflate.rc on
// Windows.
extern "C" ZEL_EXPORT const ZelStringResource ZelStringTable[] = {
    {ZelStringVersion, ZEL_TEXT_VERSION},
    {ZelStringDescription, ZEL_TEXT_DESCRIPTION},
    {ZelStringLegal, ZEL_TEXT_LEGAL},
    {0, nullptr},
};

namespace {

// The filter's only process-wide value: written once when the library is
// attached, read by MsgGetModule.
void* moduleHandle = nullptr;

// The load-time routine. The handle recorded is the one the dynamic loader
// gives for this library (its link map, which is what dlopen answers), so a
// host can use it with dlsym. Taking it from dladdr1 rather than dlopen
// leaves the library's reference count alone, so the host's dlclose still
// unloads it.
__attribute__((constructor)) void moduleAttach() {
    if (moduleHandle != nullptr) {
        return;
    }
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<const void*>(&ZelStringTable), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0) {
        moduleHandle = map;
    }
}

}  // namespace

int32_t storeModuleHandle(uint64_t slot) {
    void* target = reinterpret_cast<void*>(static_cast<uintptr_t>(slot));
    if (target != nullptr) {
        std::memcpy(target, &moduleHandle, sizeof moduleHandle);
    }
    return 0;
}
