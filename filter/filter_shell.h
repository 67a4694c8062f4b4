// The operations of the filter shell that ZelMain dispatches to. Each works
// on the record and private area it is given and returns a signed status.
#pragma once

#include <cstdint>

#include "filter_record.h"

// Tag interception (tags.cpp). Records the intercepted tag values in priv
// (when it is non-null) and rewrites *message and *lparam as the filter's
// output changes them; the Compression tag is first echoed on tagEchoLink.
int32_t interceptTag(FilterPrivate* priv, void* record, uint64_t wparam, uint32_t* message, uint64_t* lparam);

// The two announcements of MsgPrepare on announceLink (tags.cpp); their
// results are ignored. Returns 0.
int32_t announceOutput(void* record);

// MsgOpen (open_close.cpp): releases what an earlier open left, then
// allocates the output buffer and the decoder. 0 or ErrNoMemory; ErrDecode,
// with nothing changed, when it comes from outputLink during a delivery.
int32_t openInstance(FilterPrivate* priv);

// MsgClose (open_close.cpp): releases the output buffer and the decoder.
// Safe on a never-opened (zero-filled) or already closed area. During a
// delivery (a call from outputLink) the release waits until the delivery
// has returned: the data driver then stops and releases. Returns 0.
int32_t closeInstance(FilterPrivate* priv);

// Releases the output buffer and the decoder now (open_close.cpp).
void releaseInstance(FilterPrivate* priv);

// MsgGetModule (module.cpp): writes the module handle recorded at load
// into the pointer-sized slot at `slot`. Returns 0.
int32_t storeModuleHandle(uint64_t slot);
