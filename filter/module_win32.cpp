// The module on Windows: DllMain, the module handle, and MsgGetModule. The
// resource strings are the STRINGTABLE of zelflate.rc, which a host reads
// with LoadString through the handle MsgGetModule answers. This file and
// module.cpp are the only ones that know the platform.

#include <windows.h>

#include <cstring>

#include "filter_shell.h"

namespace {

// The filter's only process-wide value: written once when the library is
// attached to the process, read by MsgGetModule.
HMODULE moduleHandle = nullptr;

}  // namespace

// The load-time routine. The loader passes the DLL's own handle, which is
// what LoadLibrary answered the host; the first attach records it. Thread
// attach and detach and process detach need nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH && moduleHandle == nullptr) {
        moduleHandle = instance;
    }
    return TRUE;
}

int32_t storeModuleHandle(uint64_t slot) {
    void* target = reinterpret_cast<void*>(static_cast<uintptr_t>(slot));
    if (target != nullptr) {
        std::memcpy(target, &moduleHandle, sizeof moduleHandle);
    }
    return 0;
}
