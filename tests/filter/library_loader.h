// Loading a library the way the platform's hosts do: dlopen and dlsym on
// Linux, LoadLibrary and GetProcAddress on Windows. The test host and the
// module-handle test use only these four calls.
#pragma once

#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zelhost {

// Loads the library (or takes another reference to it); null on failure,
// with the loader's reason in `error`.
inline void* libraryOpen(const char* path, std::string& error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        error = "LoadLibrary error " + std::to_string(GetLastError());
    }
    return module;
#else
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = dlerror();
    }
    return handle;
#endif
}

// The handle of a library the process has already loaded, with one more
// reference for libraryClose to drop; null when it is not loaded.
inline void* libraryLoaded(const char* path) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    return GetModuleHandleExA(0, path, &module) ? module : nullptr;
#else
    return dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
#endif
}

inline void libraryClose(void* library) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

// The address of an exported function; null when there is none.
inline void* librarySymbol(void* library, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

}  // namespace zelhost
