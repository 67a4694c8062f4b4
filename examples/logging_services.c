/*
 * logging_services: a host services library of one's own, in place of the
 * stand-in libzeldfltz. It offers the three services the filter imports and
 * prints each message that reaches the default procedure, so that a host
 * sees the tags as the filter rewrote them:
 *
 *   default: MsgTag 258 = 8                  (BitsPerSample 16 on the way in)
 *   default: MsgTag|rewritten 259 = 1        (Compression: now none)
 *
 * Built as libzeldfltz.so in a folder of its own (see CMakeLists.txt), it is
 * used by putting that folder first on the library search path, or by
 * loading it with RTLD_GLOBAL before the filter (docs/host-guide.md).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* This library defines the services: declared for export, not import. */
#define ZEL_BUILDING_HOST
#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

ZEL_HOST_API void* HostAlloc(uint32_t size, int32_t zeroFill) {
    if (size == 0) size = 1;
    return zeroFill ? calloc(1, size) : malloc(size);
}

ZEL_HOST_API void HostFree(void* block) { free(block); }

ZEL_HOST_API int32_t HostDefaultProc(void* record, uint32_t message, uint64_t wparam, uint64_t lparam) {
    (void)record;
    if ((message & ~(uint32_t)MsgRewrittenFlag) == MsgTag) {
        fprintf(stderr, "default: MsgTag%s %u = %llu\n", message & MsgRewrittenFlag ? "|rewritten" : "",
                (unsigned)(wparam & 0xFFFF), (unsigned long long)lparam);
    } else {
        fprintf(stderr, "default: message %u\n", (unsigned)message);
    }
    return 0;
}
