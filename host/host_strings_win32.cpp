// HostLoadString on Windows: reads a string of a loaded filter module's
// STRINGTABLE resource with LoadString, through the module handle the filter
// answers to MsgGetModule.

#include <windows.h>

#include "host_testing.h"

extern "C" ZEL_HOST_API int32_t HostLoadString(void* module, uint32_t id, char* buffer, int32_t size) {
    if (module == nullptr) {
        return -1;
    }
    const HMODULE instance = static_cast<HMODULE>(module);
    // With a size of 0 LoadStringW answers a pointer to the resource text
    // and its length, so the whole length is known even when the copy below
    // is cut. An empty or missing string answers 0.
    const wchar_t* text = nullptr;
    const int units = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (units <= 0 || text == nullptr) {
        return -1;
    }
    const int length = WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (buffer != nullptr && size > 0) {
        // Copies at most size - 1 bytes and ends them with a NUL.
        LoadStringA(instance, id, buffer, size);
    }
    return length;
}
