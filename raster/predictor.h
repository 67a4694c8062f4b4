// Undoing TIFF horizontal differencing (Predictor 2) in the output buffer.
#pragma once

#include <cstdint>

#include "filter_record.h"

// Restores the outEnd - outStart decoded bytes at outBuffer in place and
// updates the carry (rowOffset, pixelOffset, lastPixel).
// 0, ErrBitsPerSample, ErrSamplesPerPixel or ErrDecode.
int32_t undoPredictor(FilterPrivate* priv);
