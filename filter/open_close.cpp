// MsgOpen and MsgClose: the output buffer and the decoder live between them.

#include "data_driver.h"
#include "filter_record.h"
#include "filter_shell.h"
#include "inflate_state.h"
#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

// What an open instance holds at most, besides its private area in the
// host's record: the output buffer, the decoder and a dynamic block's tables.
static_assert(ZelBlockSize + sizeof(InflateState) + sizeof(TableBlock) <= 64 * 1024,
              "an instance's memory stays within 64 KiB");

void releaseInstance(FilterPrivate* priv) {
    // A stream given up before its end leaves no row for the next one to
    // continue; a finished stream keeps the row it ended inside.
    if (streamUnfinished(priv)) {
        abandonStream(priv);
    }
    if (priv->outBuffer != nullptr) {
        HostFree(priv->outBuffer);
        priv->outBuffer = nullptr;
    }
    decoderRelease(&priv->decoder);
    priv->closeDeferred = 0;
}

int32_t closeInstance(FilterPrivate* priv) {
    // From outputLink the buffer being delivered and the decoder are still
    // in use further up the stack: they go when the delivery returns.
    if (priv->delivering != 0) {
        priv->closeDeferred = 1;
        return 0;
    }
    releaseInstance(priv);
    return 0;
}

int32_t openInstance(FilterPrivate* priv) {
    // From outputLink: the instance is in the middle of a stream, whose
    // buffer and decoder may not be replaced under it.
    if (priv->delivering != 0) {
        return ErrDecode;
    }
    // An instance opened twice gives back what the first open took, so that
    // the new pointers replace nothing still owned.
    releaseInstance(priv);
    // A new open starts a new stream, whatever the last one left behind.
    clearStreamMarks(priv);

    uint8_t* buffer = static_cast<uint8_t*>(HostAlloc(ZelBlockSize, 0));
    if (buffer == nullptr) {
        return ErrNoMemory;
    }
    priv->outBuffer = buffer;

    InflateState* decoder = nullptr;
    if (decoderCreate(buffer, ZelBlockSize, &decoder) != 0 || decoder == nullptr) {
        HostFree(priv->outBuffer);
        priv->outBuffer = nullptr;
        return ErrNoMemory;
    }
    // The decoder keeps the stream's Adler-32 as it fills the buffer.
    decoder->checksumOutput = 1;
    priv->decoder = decoder;
    priv->outStart = buffer;
    priv->outEnd = buffer;
    priv->outCapacity = ZelBlockSize;
    // The tag values belong to the image, not to the open, and so does the
    // predictor's place in a row that a finished stream ended inside: both
    // are left as they are.
    return 0;
}
