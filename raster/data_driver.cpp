// The data message driver: steps the decoder over one compressed chunk and
// hands every full output buffer, and the last one of each stream, to the
// predictor, the sample reductions and outputLink.
//
//   MsgData chunk -> inflateStep ... InfOutputFull -> undoPredictor -> reduce -> outputLink -> fresh buffer
//                                    InfStreamEnd  -> undoPredictor -> reduce -> outputLink -> end of stream
//                                    InfNeedInput  -> return (the decoder resumes with the next chunk)

#include "data_driver.h"

#include "inflate_state.h"
#include "predictor.h"
#include "sample_reduction.h"
#include "zelflate/zelflate.h"

namespace {

// Reduces `length` decoded bytes at the start of the output buffer in place
// to what the rewritten tags announce, and returns the reduced length.
int32_t reduceSamples(const FilterPrivate* priv, int32_t length) {
    int32_t n = length;
    if (priv->bitsPerSample == 16) n = reduce16To8(priv->outBuffer, n);
    if (priv->samplesPerPixel == 4) n = reduce4To3(priv->outBuffer, n);
    return n;
}

// Sends `length` bytes of the output buffer on outputLink. With no link
// (null user data) the block is dropped and the result is 0.
int32_t deliverBlock(const FilterPrivate* priv, void* record, int32_t length, bool* sent) {
    const FilterLink output = recordOutputLink(record);
    *sent = output.user != nullptr && output.proc != nullptr;
    if (!*sent) {
        return 0;
    }
    return output.proc(output.user, MsgData, static_cast<uint64_t>(length),
                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(priv->outBuffer)));
}

// Hands the decoder the whole output buffer again.
void resetBuffer(FilterPrivate* priv) {
    priv->outStart = priv->outBuffer;
    priv->outEnd = priv->outBuffer;
    priv->outCapacity = ZelBlockSize;
    priv->decoder->outNext = priv->outBuffer;
    priv->decoder->outAvail = ZelBlockSize;
}

}  // namespace

int32_t driveData(FilterPrivate* priv, void* record, const uint8_t* data, int32_t count) {
    if (count == 0) {
        return 0;
    }
    if (priv->streamEnded != 0) {
        // Up to four bytes after the end of a stream, the room of the zlib
        // Adler-32 trailer, are accepted and ignored; more is not data of
        // any stream until a zero-count MsgData starts the next one.
        return count <= 4 ? 0 : static_cast<int32_t>(ErrDecode);
    }
    InflateState* decoder = priv->decoder;
    if (decoder == nullptr) {
        return ErrDecode;
    }
    priv->inData = data;
    priv->inCount = count;
    decoder->inNext = data;
    decoder->inAvail = count;

    int32_t total = 0;
    for (;;) {
        const int32_t step = inflateStep(decoder);
        priv->outEnd = decoder->outNext;

        if (step == InfNeedInput) {
            return total;
        }
        if (step == InfOutputFull) {
            // A failure here stops the driver with the block undelivered.
            const int32_t restored = undoPredictor(priv);
            if (restored < 0) {
                return restored;
            }
            const int32_t decoded = static_cast<int32_t>(priv->outEnd - priv->outStart);
            bool sent = false;
            const int32_t status = deliverBlock(priv, record, reduceSamples(priv, decoded), &sent);
            if (status < 0) {
                return status;
            }
            total += decoded;
            resetBuffer(priv);
            continue;
        }
        if (step == InfStreamEnd) {
            const int32_t restored = undoPredictor(priv);
            if (restored < 0) {
                return restored;
            }
            // The last block of the stream, shorter than a full one, possibly
            // empty; it is sent all the same.
            const int32_t decoded = static_cast<int32_t>((priv->outEnd - priv->outStart) & 0xFFFF);
            bool sent = false;
            const int32_t status = deliverBlock(priv, record, reduceSamples(priv, decoded), &sent);
            if (status >= 0 || !sent) {
                total += decoded;
            }
            // The stream ends whatever downstream answered; a failure is
            // reported once the decoder is ready for the next stream.
            priv->streamEnded = 1;
            resetBuffer(priv);
            decoderReset(decoder);
            return status < 0 ? status : total;
        }
        // Corrupt or unsupported data: the decoder's own numbers stay inside.
        return ErrDecode;
    }
}
