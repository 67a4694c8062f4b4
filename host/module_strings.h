/*
 * The resource strings of a filter module on platforms whose libraries have
 * no resource section of their own: the module exports one data symbol,
 * ZelStringTable, an array of (id, text) entries ended by an entry whose text
 * is null. HostLoadString looks the symbol up through the module handle that
 * MsgGetModule answers.
 */
#ifndef ZELFLATE_MODULE_STRINGS_H
#define ZELFLATE_MODULE_STRINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZelStringResource {
    uint32_t id;       /* 128 version, 129 description, 130 legal notice */
    const char* text;  /* NUL-terminated; null ends the table */
} ZelStringResource;

#define ZEL_STRING_TABLE_SYMBOL "ZelStringTable"

#ifdef __cplusplus
}
#endif

#endif /* ZELFLATE_MODULE_STRINGS_H */
