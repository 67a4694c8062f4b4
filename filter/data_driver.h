// The data message driver: steps the decoder over one compressed chunk and
// delivers restored, reduced blocks on outputLink.
#pragma once

#include <cstdint>

#include "filter_record.h"

// Non-negative byte total on success; ErrDecode, a predictor error or a
// negative outputLink status otherwise.
int32_t driveData(FilterPrivate* priv, void* record, const uint8_t* data, int32_t count);

// A zero-count MsgData: the next chunk may begin the next stream. Returns 0.
int32_t startNextStream(FilterPrivate* priv);
