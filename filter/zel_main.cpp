// ZelMain: the filter's one exported entry point. It locates the private
// area, hands each message to its handler, and ends every path but the two
// self-answered queries and an error by forwarding the message to the host's
// default procedure.

#include "data_driver.h"
#include "filter_record.h"
#include "filter_shell.h"
#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

namespace {

// Composes an error with the instance's filterId: a result in -32768 ... -1
// becomes (its low 16 bits) << 16 | filterId, which stays negative. Any
// other value passes unchanged: a status a downstream filter already
// composed, and a result below -32768, whose low 16 bits would compose into
// a non-negative value and read as success.
int32_t composeError(int32_t result, const void* record) {
    if (result >= -32768 && result <= -1) {
        const uint32_t low = static_cast<uint32_t>(result) & 0xFFFFu;
        const uint32_t filterId = record != nullptr ? recordFilterId(record) : 0u;
        return static_cast<int32_t>((low << 16) | filterId);
    }
    return result;
}

// MsgData: a count of 0 starts the next stream; any other count is a chunk
// for the data driver. A result of exactly -1 (only a downstream filter
// returns it, for a block either delivers) is reported as ErrBitsPerSample.
int32_t dataMessage(FilterPrivate* priv, void* record, uint64_t wparam, uint64_t lparam) {
    // No data for an absent private area, nor from outputLink during a
    // delivery: the chunk in flight is still being decoded.
    if (priv == nullptr || priv->delivering != 0) {
        return ErrDecode;
    }
    const int32_t count = static_cast<int32_t>(wparam & 0xFFFFu);
    const int32_t result =
        count == 0 ? startNextStream(priv, record)
                   : driveData(priv, record, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(lparam)), count);
    return result == -1 ? static_cast<int32_t>(ErrBitsPerSample) : result;
}

}  // namespace

extern "C" ZEL_EXPORT int32_t ZelMain(void* record, uint32_t message, uint64_t wparam, uint64_t lparam) {
    FilterPrivate* priv = recordPrivate(record);
    uint32_t code = message & 0xFFFFu;
    int32_t status = 0;

    switch (code) {
        case MsgGetModule:
            return storeModuleHandle(lparam);
        case MsgQueryPrivateSize:
            return ZelPrivateSize;
        case MsgTag:
            status = interceptTag(priv, record, wparam, &code, &lparam);
            break;
        case MsgPrepare:
            status = announceOutput(record);
            break;
        case MsgClose:
            status = priv != nullptr ? closeInstance(priv) : 0;
            break;
        case MsgOpen:
            status = priv != nullptr ? openInstance(priv) : static_cast<int32_t>(ErrNoMemory);
            break;
        case MsgData:
            status = dataMessage(priv, record, wparam, lparam);
            break;
        default:
            break;
    }

    status = composeError(status, record);
    if (status < 0) {
        return status;
    }
    // Forward: the message code and lparam as they stand after the handling,
    // the wparam as received.
    return HostDefaultProc(record, code, wparam, lparam);
}
