/*
 * The three services the filter imports from the host's services library
 * (zeldfltz). A host that supplies its own library provides exactly these.
 *
 *  HostAlloc(size, zeroFill)  a block of size bytes, all zero when zeroFill
 *                             is 1; null when there is no memory.
 *  HostFree(block)            releases a block from HostAlloc; never null.
 *  HostDefaultProc(...)       the host's default handling of a filter message;
 *                             the filter returns its status unchanged.
 *
 * The stand-in library (libzeldfltz) also offers HostLoadString, for hosts:
 * the filter never calls it, and a host's own library need not have it.
 *
 * A services library of one's own that includes this header to define the
 * three defines ZEL_BUILDING_HOST first (before the #include, or with
 * -DZEL_BUILDING_HOST): on Windows the functions are then declared
 * __declspec(dllexport), as it defines them, instead of the dllimport that
 * the filter and the hosts that call them need.
 */
#ifndef ZELFLATE_HOST_SERVICES_H
#define ZELFLATE_HOST_SERVICES_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ZEL_BUILDING_HOST)
#define ZEL_HOST_API __declspec(dllexport)
#else
#define ZEL_HOST_API __declspec(dllimport)
#endif
#else
#define ZEL_HOST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZEL_HOST_API void* HostAlloc(uint32_t size, int32_t zeroFill);
ZEL_HOST_API void HostFree(void* block);
ZEL_HOST_API int32_t HostDefaultProc(void* record, uint32_t message, uint64_t wparam, uint64_t lparam);

/* Reads resource string `id` (128 version, 129 description, 130 legal
 * notice) of a loaded filter module, through the handle that MsgGetModule
 * answers, into `buffer`, NUL-terminated and cut to `size` bytes. Returns the
 * length of the whole string, or a negative value when the module has no
 * such string. On Windows, LoadString on the same handle reads them too. */
ZEL_HOST_API int32_t HostLoadString(void* module, uint32_t id, char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZELFLATE_HOST_SERVICES_H */
