// MsgOpen and MsgClose: the output buffer and the decoder live between them.

#include "adler32.h"
#include "filter_record.h"
#include "filter_shell.h"
#include "inflate_state.h"
#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

void releaseInstance(FilterPrivate* priv) {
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
    priv->streamEnded = 0;
    priv->streamFailed = 0;
    priv->checksum = Adler32Initial;
    priv->trailer = 0;
    priv->trailerCount = 0;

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
    // The tag values and the predictor carry belong to the image, not to the
    // open: they are left as they are.
    return 0;
}
