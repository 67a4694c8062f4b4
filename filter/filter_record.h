// The host's instance record as the filter reads it, and the filter's private
// area inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "predictor.h"
#include "zelflate/zelflate.h"

struct InflateState;

// A callback and its user data, as read from the record.
struct FilterLink {
    ZelLinkProc proc;
    void* user;
};

// The filter's private area: 96 bytes at record + privateOffset.
struct FilterPrivate {
    uint8_t* outBuffer;       // the 8192-byte output buffer; null when closed
    int32_t streamEnded;      // non-zero once the current zlib stream has ended
    uint32_t checksum;        // Adler-32 of the current stream's decoded bytes so far
    uint8_t* outStart;        // start of decoded data (always outBuffer)
    uint8_t* outEnd;          // end of decoded data, copied from the decoder after each step
    int32_t outCapacity;      // 8192
    uint32_t trailer;         // the stream's Adler-32 trailer bytes received so far, first byte highest
    const uint8_t* inData;    // the chunk of the current MsgData
    int32_t inCount;          // its length
    uint8_t trailerCount;     // how many trailer bytes have arrived (0..4) since the stream ended
    uint8_t streamFailed;     // non-zero once the stream failed: later data is refused until MsgOpen
    uint8_t delivering;       // non-zero while a block is out on outputLink (a call from there is nested)
    uint8_t closeDeferred;    // a MsgClose arrived during a delivery: done once the delivery returns
    InflateState* decoder;    // null when closed
    int32_t imageWidth;       // last ImageWidth, pixels
    int32_t samplesPerPixel;  // last SamplesPerPixel as received
    int32_t bitsPerSample;    // last BitsPerSample as received
    int32_t predictor;        // last Predictor
    PredictorCarry carry;     // where the predictor stopped in the current row (predictor.h)
};

static_assert(sizeof(FilterPrivate) == ZelPrivateSize, "FilterPrivate is 96 bytes");
static_assert(offsetof(FilterPrivate, outBuffer) == 0);
static_assert(offsetof(FilterPrivate, streamEnded) == 8);
static_assert(offsetof(FilterPrivate, checksum) == 12);
static_assert(offsetof(FilterPrivate, outStart) == 16);
static_assert(offsetof(FilterPrivate, outEnd) == 24);
static_assert(offsetof(FilterPrivate, outCapacity) == 32);
static_assert(offsetof(FilterPrivate, trailer) == 36);
static_assert(offsetof(FilterPrivate, inData) == 40);
static_assert(offsetof(FilterPrivate, inCount) == 48);
static_assert(offsetof(FilterPrivate, trailerCount) == 52);
static_assert(offsetof(FilterPrivate, streamFailed) == 53);
static_assert(offsetof(FilterPrivate, delivering) == 54);
static_assert(offsetof(FilterPrivate, closeDeferred) == 55);
static_assert(offsetof(FilterPrivate, decoder) == 56);
static_assert(offsetof(FilterPrivate, imageWidth) == 64);
static_assert(offsetof(FilterPrivate, samplesPerPixel) == 68);
static_assert(offsetof(FilterPrivate, bitsPerSample) == 72);
static_assert(offsetof(FilterPrivate, predictor) == 76);
static_assert(offsetof(FilterPrivate, carry) == 80);

// Field access at the record's offsets; the record's other bytes are the host's.
template <typename T>
inline T recordField(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

inline FilterPrivate* recordPrivate(void* record) {
    if (record == nullptr) return nullptr;
    return reinterpret_cast<FilterPrivate*>(static_cast<uint8_t*>(record) +
                                            recordField<int32_t>(record, ZelRecordPrivateOffset));
}

inline uint16_t recordFilterId(const void* record) { return recordField<uint16_t>(record, ZelRecordFilterId); }

inline FilterLink recordAnnounceLink(const void* record) {
    return {recordField<ZelLinkProc>(record, ZelRecordAnnounceProc), recordField<void*>(record, ZelRecordAnnounceUser)};
}
inline FilterLink recordTagEchoLink(const void* record) {
    return {recordField<ZelLinkProc>(record, ZelRecordTagEchoProc), recordField<void*>(record, ZelRecordTagEchoUser)};
}
inline FilterLink recordOutputLink(const void* record) {
    return {recordField<ZelLinkProc>(record, ZelRecordOutputProc), recordField<void*>(record, ZelRecordOutputUser)};
}
