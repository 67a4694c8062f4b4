// HostLoadString: reads a resource string of a loaded filter module through
// the module handle the filter answers to MsgGetModule.

#include <dlfcn.h>

#include <cstring>

#include "host_testing.h"
#include "zelflate/zelflate.h"

extern "C" ZEL_HOST_API int32_t HostLoadString(void* module, uint32_t id, char* buffer, int32_t size) {
    if (module == nullptr) {
        return -1;
    }
    const auto* table = static_cast<const ZelStringResource*>(dlsym(module, ZEL_STRING_TABLE_SYMBOL));
    if (table == nullptr) {
        return -1;
    }
    for (; table->text != nullptr; ++table) {
        if (table->id != id) {
            continue;
        }
        const size_t length = std::strlen(table->text);
        if (buffer != nullptr && size > 0) {
            const size_t copied = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
            std::memcpy(buffer, table->text, copied);
            buffer[copied] = '\0';
        }
        return static_cast<int32_t>(length);
    }
    return -1;
}
