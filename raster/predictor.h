// Undoing TIFF horizontal differencing (Predictor 2) on decoded bytes.
#pragma once

#include <cstdint>

// The image's layout as the tags give it.
struct PredictorLayout {
    int32_t imageWidth;       // pixels per row
    int32_t samplesPerPixel;  // 1, 3 or 4
    int32_t bitsPerSample;    // 8 or 16
};

// Where the restoring stopped, linking one buffer of a row to the next.
struct PredictorCarry {
    int32_t rowOffset;      // bytes of the current row already restored
    int32_t pixelOffset;    // samples of an incomplete last pixel
    uint16_t lastPixel[4];  // last four restored samples, most recent first
};
static_assert(sizeof(PredictorCarry) == 16);

// Restores the `length` bytes at `data` in place, the continuation of the
// row that `carry` describes, and updates the carry.
// 0, ErrBitsPerSample, ErrSamplesPerPixel or ErrDecode; a failing call
// changes neither the bytes nor the carry.
int32_t undoPredictor(uint8_t* data, int32_t length, const PredictorLayout* layout, PredictorCarry* carry);

// The start of a row: nothing restored before. Returns 0.
int32_t clearPredictorCarry(PredictorCarry* carry);
