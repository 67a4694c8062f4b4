// The data message driver: steps the decoder over one compressed chunk and
// delivers restored, reduced blocks on outputLink.
#pragma once

#include <cstdint>

#include "filter_record.h"

// Non-negative byte total on success; ErrDecode, a predictor error or a
// negative outputLink status otherwise.
int32_t driveData(FilterPrivate* priv, void* record, const uint8_t* data, int32_t count);

// A zero-count MsgData: the next chunk may begin the next stream. 0, or
// ErrDecode when the stream failed (it stays failed until MsgOpen) or was
// cut short (it had taken bytes and not ended: every byte it decoded is
// delivered, and the next stream starts afresh).
int32_t startNextStream(FilterPrivate* priv, void* record);

// The marks of a stream about to begin: not ended, not failed, an empty
// checksum and trailer.
void clearStreamMarks(FilterPrivate* priv);

// Whether the instance holds a stream that has taken bytes and not ended,
// or one that failed.
bool streamUnfinished(const FilterPrivate* priv);

// Gives up the stream in progress: it leaves no predictor carry behind.
void abandonStream(FilterPrivate* priv);
