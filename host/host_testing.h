/*
 * Controls of the stand-in host services library for tests and host programs.
 * The filter never calls these; they let a test count live blocks, make an
 * allocation fail, and watch the messages that reach the default procedure.
 */
#ifndef ZELFLATE_HOST_TESTING_H
#define ZELFLATE_HOST_TESTING_H

#include <stdint.h>

#include "zelflate/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks handed out by HostAlloc and not yet freed, over all threads. */
ZEL_HOST_API int64_t HostTestLiveBlocks(void);

/* Allocations made so far (successful or failed), over all threads. */
ZEL_HOST_API int64_t HostTestAllocCount(void);

/* Make the n-th HostAlloc from now fail (1 = the next one); 0 disarms. */
ZEL_HOST_API void HostTestFailAllocation(int64_t n);

/* Make every HostAlloc from the n-th from now on fail; 0 disarms. */
ZEL_HOST_API void HostTestFailAllocationsFrom(int64_t n);

/* Called by HostDefaultProc with every message it receives, before it
 * answers; the hook's result is the default procedure's result. Null (the
 * default) answers 0. The hook is process-wide. */
typedef int32_t (*HostTestMessageHook)(void* context, void* record, uint32_t message, uint64_t wparam,
                                       uint64_t lparam);
ZEL_HOST_API void HostTestSetMessageHook(HostTestMessageHook hook, void* context);

/* HostLoadString, which hosts use too, is declared in zelflate/host_services.h. */

#ifdef __cplusplus
}
#endif

#endif /* ZELFLATE_HOST_TESTING_H */
