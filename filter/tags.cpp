// Tag interception and rewriting, and the announcements of MsgPrepare.
//
// The filter's output differs from its input in three tags: it is no longer
// compressed, 16-bit samples leave as 8-bit ones and four samples per pixel
// leave as three. Those tags are rewritten before they travel on, so that
// downstream filters see what they will receive; the original values are
// kept in the private area, since the predictor and the reductions need them.

#include "filter_record.h"
#include "filter_shell.h"
#include "zelflate/zelflate.h"

namespace {

// The announcement of MsgPrepare: a declaration of the Compression tag (259)
// with 4 in the upper 16 bits of its lparam, then the tag itself with the
// value 1 (uncompressed).
constexpr uint64_t DeclaredCompression = (uint64_t{4} << 16) | ZelTagCompression;  // 262403

}  // namespace

int32_t interceptTag(FilterPrivate* priv, void* record, uint64_t wparam, uint32_t* message, uint64_t* lparam) {
    const uint32_t tag = static_cast<uint32_t>(wparam & 0xFFFFu);
    const uint64_t value = *lparam;
    // Tag values are kept as their low 32 bits; the rewrites compare the whole value.
    const int32_t stored = static_cast<int32_t>(static_cast<uint32_t>(value));

    switch (tag) {
        case ZelTagImageWidth:
            if (priv != nullptr) priv->imageWidth = stored;
            break;
        case ZelTagBitsPerSample:
            if (priv != nullptr) priv->bitsPerSample = stored;
            if (value == 16) *lparam = 8;
            break;
        case ZelTagCompression: {
            // The host sees the original compression once on tagEchoLink,
            // then the rewritten tag, marked as rewritten, says "none".
            if (record != nullptr) {
                const FilterLink echo = recordTagEchoLink(record);
                if (echo.user != nullptr && echo.proc != nullptr) {
                    echo.proc(echo.user, MsgTag, wparam, value);
                }
            }
            *message = MsgTag | MsgRewrittenFlag;
            *lparam = 1;
            break;
        }
        case ZelTagSamplesPerPixel:
            if (priv != nullptr) priv->samplesPerPixel = stored;
            if (value == 4) *lparam = 3;
            break;
        case ZelTagPredictor:
            // A Predictor tag starts the restoration afresh: the next buffer
            // is taken to begin a row.
            if (priv != nullptr) {
                priv->predictor = stored;
                clearPredictorCarry(&priv->carry);
            }
            break;
        default:
            break;
    }
    return 0;
}

int32_t announceOutput(void* record) {
    if (record == nullptr) {
        return 0;
    }
    const FilterLink announce = recordAnnounceLink(record);
    if (announce.proc != nullptr) {
        announce.proc(announce.user, MsgDeclareTag, 1, DeclaredCompression);
        announce.proc(announce.user, MsgTag, ZelTagCompression, 1);
    }
    return 0;
}
