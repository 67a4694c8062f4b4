// The data message driver: steps the decoder over one compressed chunk and
// hands every full output buffer, and the last one of each stream, on in a
// fixed order: checksum, predictor, sample reductions, outputLink.
//
//   MsgData chunk -> inflateStep -> Adler-32 of the new bytes
//                    ... InfOutputFull -> undoPredictor -> reduce -> outputLink -> fresh buffer
//                        InfStreamEnd  -> undoPredictor -> reduce -> outputLink -> end of stream,
//                                         trailer compared once its four bytes are in
//                        InfNeedInput  -> return (the decoder resumes with the next chunk)
//
// A stream fails on corrupt data, on a failed allocation, on a predictor
// error and on a downstream error for a full block; from then on every
// MsgData of the instance, a zero count too, is refused with ErrDecode until
// MsgOpen, so that no buffer is transformed or delivered twice and nothing
// after a gap is taken for good data. A trailer that does not match fails
// only its own stream: the decoder is already reset, and the next stream
// (after the zero-count MsgData) decodes normally.
//
// A stream that has taken bytes and not ended when the zero-count MsgData
// arrives was cut short: every byte it decoded goes out (restored and
// reduced as any other, the last block shorter), that message answers
// ErrDecode, and the next stream starts afresh. A stream given up before
// its end (cut, failed, or released by MsgClose or MsgOpen) and one whose
// trailer does not match also clear the predictor's place in the row, so
// the next stream begins a row; a stream that ended keeps it, and the next
// stream continues the row it ended inside.

#include "data_driver.h"

#include "adler32.h"
#include "filter_shell.h"
#include "inflate_state.h"
#include "predictor.h"
#include "sample_reduction.h"
#include "zelflate/zelflate.h"

namespace {

constexpr uint8_t TrailerSize = 4;

// Reduces `length` decoded bytes at the start of the output buffer in place
// to what the rewritten tags announce, and returns the reduced length.
int32_t reduceSamples(const FilterPrivate* priv, int32_t length) {
    int32_t n = length;
    if (priv->bitsPerSample == 16) n = reduce16To8(priv->outBuffer, n);
    if (priv->samplesPerPixel == 4) n = reduce4To3(priv->outBuffer, n);
    return n;
}

// Restores the decoded bytes of the buffer when the image is differenced.
int32_t restoreBuffer(FilterPrivate* priv) {
    if (priv->predictor != 2) return 0;
    const PredictorLayout layout = {priv->imageWidth, priv->samplesPerPixel, priv->bitsPerSample};
    return undoPredictor(priv->outStart, static_cast<int32_t>(priv->outEnd - priv->outStart), &layout, &priv->carry);
}

// Sends `length` bytes of the output buffer on outputLink. With no link
// (null user data) the block is dropped and the result is 0. While the link
// runs the instance is marked as delivering: a MsgClose from there is
// deferred (closeDeferred), MsgOpen and MsgData are refused.
int32_t deliverBlock(FilterPrivate* priv, void* record, int32_t length, bool* sent) {
    const FilterLink output = recordOutputLink(record);
    *sent = output.user != nullptr && output.proc != nullptr;
    if (!*sent) {
        return 0;
    }
    priv->delivering = 1;
    const int32_t status = output.proc(output.user, MsgData, static_cast<uint64_t>(length),
                                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(priv->outBuffer)));
    priv->delivering = 0;
    return status;
}

// A MsgClose came during the delivery: nothing more is decoded or
// delivered, the buffer and the decoder are released, and the message
// returns the output link's status.
int32_t closeAfterDelivery(FilterPrivate* priv, int32_t status) {
    releaseInstance(priv);
    return status < 0 ? status : 0;
}

// Hands the decoder the whole output buffer again.
void resetBuffer(FilterPrivate* priv) {
    priv->outStart = priv->outBuffer;
    priv->outEnd = priv->outBuffer;
    priv->outCapacity = ZelBlockSize;
    priv->decoder->outNext = priv->outBuffer;
    priv->decoder->outAvail = ZelBlockSize;
}

int32_t failStream(FilterPrivate* priv, int32_t status) {
    abandonStream(priv);
    priv->streamFailed = 1;
    return status;
}

// Takes trailer bytes until four are in; once they are, compares them with
// the checksum of the stream: 0 when they match or are still incomplete,
// ErrDecode when they do not match. Bytes beyond the fourth are ignored. A
// stream whose bytes do not match its checksum is corrupt, whatever length
// it had: it leaves no row for the next stream to continue.
int32_t takeTrailer(FilterPrivate* priv, const uint8_t* bytes, int32_t count) {
    if (priv->trailerCount >= TrailerSize) return 0;
    for (int32_t i = 0; i < count && priv->trailerCount < TrailerSize; ++i) {
        priv->trailer = (priv->trailer << 8) | bytes[i];
        ++priv->trailerCount;
    }
    if (priv->trailerCount < TrailerSize || priv->trailer == priv->checksum) return 0;
    abandonStream(priv);
    return ErrDecode;
}

// A full buffer: restored, reduced and delivered, then handed back to the
// decoder. Any failure fails the stream with the buffer undelivered.
int32_t deliverFullBuffer(FilterPrivate* priv, void* record, int32_t* total) {
    const int32_t restored = restoreBuffer(priv);
    if (restored < 0) {
        return failStream(priv, restored);
    }
    const int32_t decoded = static_cast<int32_t>(priv->outEnd - priv->outStart);
    bool sent = false;
    const int32_t status = deliverBlock(priv, record, reduceSamples(priv, decoded), &sent);
    if (status < 0) {
        return failStream(priv, status);
    }
    *total += decoded;
    resetBuffer(priv);
    return 0;
}

// The end of the stream: the last block, shorter than a full one and
// possibly empty, is delivered all the same; the trailer's first bytes are
// what the decoder still buffers and what follows in the chunk.
int32_t endStream(FilterPrivate* priv, void* record, int32_t* total) {
    InflateState* decoder = priv->decoder;
    const int32_t restored = restoreBuffer(priv);
    if (restored < 0) {
        return failStream(priv, restored);
    }
    const int32_t decoded = static_cast<int32_t>((priv->outEnd - priv->outStart) & 0xFFFF);
    // The stream is whole once its last block is restored: a MsgClose from
    // outputLink during this delivery releases a finished stream.
    priv->streamEnded = 1;
    bool sent = false;
    const int32_t status = deliverBlock(priv, record, reduceSamples(priv, decoded), &sent);
    if (priv->closeDeferred != 0) return closeAfterDelivery(priv, status);
    if (status >= 0 || !sent) {
        *total += decoded;
    }

    uint8_t buffered[TrailerSize];
    const int32_t held = decoderTrailingBytes(decoder, buffered);
    int32_t check = takeTrailer(priv, buffered, held);
    if (check == 0) check = takeTrailer(priv, decoder->inNext, decoder->inAvail);

    // The stream ends whatever downstream answered; a failure is reported
    // once the decoder is ready for the next stream.
    resetBuffer(priv);
    decoderReset(decoder);
    if (check < 0) return check;
    return status < 0 ? status : *total;
}

// A stream the zero-count MsgData found unfinished: every byte it decoded
// goes out, restored and reduced, in full blocks and a last, shorter one;
// then the decoder, the buffer, the checksum and the predictor's carry start
// the next stream from nothing. ErrDecode, or the predictor's or the output
// link's error when one of those blocks failed (the rest is then dropped).
int32_t endCutStream(FilterPrivate* priv, void* record) {
    InflateState* decoder = priv->decoder;
    int32_t total = 0;
    int32_t status = 0;
    while (status >= 0 && priv->closeDeferred == 0 && decoderDrain(decoder) == InfOutputFull) {
        priv->outEnd = decoder->outNext;
        status = deliverFullBuffer(priv, record, &total);
    }
    priv->outEnd = decoder->outNext;
    const int32_t decoded = static_cast<int32_t>(priv->outEnd - priv->outStart);
    if (status >= 0 && priv->closeDeferred == 0 && decoded > 0) {
        status = restoreBuffer(priv);
        if (status >= 0) {
            bool sent = false;
            status = deliverBlock(priv, record, reduceSamples(priv, decoded), &sent);
        }
    }
    if (status >= 0) status = ErrDecode;
    if (priv->closeDeferred != 0) {
        releaseInstance(priv);
        return status;
    }
    abandonStream(priv);
    decoderReset(decoder);
    resetBuffer(priv);
    clearStreamMarks(priv);
    return status;
}

}  // namespace

void clearStreamMarks(FilterPrivate* priv) {
    priv->streamEnded = 0;
    priv->streamFailed = 0;
    priv->checksum = Adler32Initial;
    priv->trailer = 0;
    priv->trailerCount = 0;
}

bool streamUnfinished(const FilterPrivate* priv) {
    if (priv->streamFailed != 0) return true;
    return priv->decoder != nullptr && priv->streamEnded == 0 && decoderMidStream(priv->decoder);
}

void abandonStream(FilterPrivate* priv) { clearPredictorCarry(&priv->carry); }

int32_t startNextStream(FilterPrivate* priv, void* record) {
    // A failed stream stays failed until MsgOpen.
    if (priv->streamFailed != 0) {
        return ErrDecode;
    }
    if (streamUnfinished(priv)) {
        return endCutStream(priv, record);
    }
    // The checksum belongs to the stream that ended; an incomplete trailer
    // stays unchecked.
    clearStreamMarks(priv);
    return 0;
}

int32_t driveData(FilterPrivate* priv, void* record, const uint8_t* data, int32_t count) {
    if (count == 0) {
        return 0;
    }
    InflateState* decoder = priv->decoder;
    if (decoder == nullptr || priv->streamFailed != 0) {
        return ErrDecode;
    }
    if (priv->streamEnded != 0) {
        // Up to four bytes after the end of a stream, the room of the zlib
        // Adler-32 trailer, complete the trailer or are ignored; more is not
        // data of any stream until a zero-count MsgData starts the next one.
        if (count > TrailerSize) return ErrDecode;
        return takeTrailer(priv, data, count);
    }
    priv->inData = data;
    priv->inCount = count;
    decoder->inNext = data;
    decoder->inAvail = count;

    int32_t total = 0;
    for (;;) {
        const int32_t step = inflateStep(decoder);
        // The decoder folds most bytes into the checksum as it moves them to
        // the buffer (one pass for the copy and the checksum); the rest now.
        decoderFoldOutput(decoder);
        priv->checksum = decoder->outputAdler;
        priv->outEnd = decoder->outNext;

        if (step == InfOutputFull) {
            const int32_t status = deliverFullBuffer(priv, record, &total);
            if (priv->closeDeferred != 0) return closeAfterDelivery(priv, status);
            if (status < 0) return status;
            continue;
        }
        if (step == InfNeedInput) {
            // A buffer filled by the chunk's last bytes goes out with this
            // chunk, not with the next one.
            if (decoder->outAvail == 0) {
                const int32_t status = deliverFullBuffer(priv, record, &total);
                if (priv->closeDeferred != 0) return closeAfterDelivery(priv, status);
                if (status < 0) return status;
            }
            return total;
        }
        if (step == InfStreamEnd) {
            return endStream(priv, record, &total);
        }
        // Corrupt or unsupported data: the decoder's own numbers stay inside.
        return failStream(priv, ErrDecode);
    }
}
