/*
 * zelflate: a Deflate (TIFF Compression 8) decompression filter driven through
 * one exported message procedure, ZelMain.
 *
 * This header is everything a host needs to load and drive the filter: the
 * message codes, the flag and errors, the callback type, the layout of the
 * host-owned instance record, and the declaration of ZelMain. It depends on
 * nothing but <stdint.h> and <stddef.h> and can be used from C or C++.
 *
 * What the filter does with each message, what it answers and what it hands
 * on to HostDefaultProc (whose status it returns for every message it
 * forwards): docs/host-guide.md, "Every message" and "Errors".
 */
#ifndef ZELFLATE_ZELFLATE_H
#define ZELFLATE_ZELFLATE_H

#include <stddef.h>
#include <stdint.h>

/* The version of the filter and of this header. The build takes it from
 * here: the library's file name (libzelflate.so.MAJOR.MINOR.PATCH, soname
 * libzelflate.so.MAJOR), resource string 128 ("zelflate Version
 * MAJOR.MINOR.PATCH") and the CMake and pkg-config packages. The major
 * number changes when a host built for one would not work with the other. */
#define ZEL_VERSION_MAJOR 1
#define ZEL_VERSION_MINOR 0
#define ZEL_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(ZEL_BUILDING_FILTER)
#define ZEL_EXPORT __declspec(dllexport)
#else
#define ZEL_EXPORT
#endif
#else
#define ZEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes. Only the low 16 bits of a message code are looked at. */
enum {
    MsgGetModule = 545,          /* lparam: pointer to a pointer-sized slot for the module handle */
    MsgDeclareTag = 768,         /* sent by the filter on announceLink during MsgPrepare */
    MsgTag = 801,                /* wparam low 16 bits: TIFF tag number; lparam: tag value */
    MsgQueryPrivateSize = 1282,  /* answered with ZelPrivateSize */
    MsgPrepare = 1312,
    MsgClose = 1331,
    MsgOpen = 1537,
    MsgData = 1538,              /* wparam low 16 bits: byte count; lparam: pointer to the bytes.
                                    A count of 0 ends the stream: ErrDecode when it was cut short
                                    or had failed */
    MsgRewrittenFlag = 0x1000    /* set on a MsgTag the filter has rewritten (Compression) */
};

/* Errors. Before they reach the host they are composed with the instance's
 * filterId: (low 16 bits of the error) << 16 | filterId. */
enum {
    ErrNoMemory = -4500,
    ErrTable = -4501,
    ErrSamplesPerPixel = -4453,
    ErrBitsPerSample = -4456,
    ErrDecode = -4702
};

/* The TIFF tags the filter intercepts. */
enum {
    ZelTagImageWidth = 256,
    ZelTagBitsPerSample = 258,
    ZelTagCompression = 259,
    ZelTagSamplesPerPixel = 277,
    ZelTagPredictor = 317
};

/* Bytes of private area the filter needs in each instance record. */
enum { ZelPrivateSize = 96 };

/* Decoded bytes per output block before sample reduction. */
enum { ZelBlockSize = 8192 };

/* Resource string IDs: version, description (preceded by "|"), legal notice. */
enum { ZelStringVersion = 128, ZelStringDescription = 129, ZelStringLegal = 130 };

/* Where the strings are. On Windows, in the DLL's STRINGTABLE resource
 * (LoadString on the module handle MsgGetModule answers). Elsewhere the
 * library exports the data symbol ZelStringTable: an array of entries, each
 * an id and its NUL-terminated UTF-8 text, ended by an entry whose text is
 * null. Look it up with dlsym(module handle, ZEL_STRING_TABLE_SYMBOL). */
typedef struct ZelStringResource {
    uint32_t id;
    const char* text;
} ZelStringResource;
#define ZEL_STRING_TABLE_SYMBOL "ZelStringTable"

/* A host callback: (user data, message, wparam, lparam) -> signed status. */
typedef int32_t (*ZelLinkProc)(void* userData, uint32_t message, uint64_t wparam, uint64_t lparam);

/* Offsets of the fields the filter reads in the host's instance record.
 * Every other byte of the record belongs to the host. */
enum {
    ZelRecordAnnounceProc = 0x00,
    ZelRecordAnnounceUser = 0x10,
    ZelRecordPrivateOffset = 0x20,
    ZelRecordFilterId = 0x58,
    ZelRecordTagEchoProc = 0x60,
    ZelRecordTagEchoUser = 0x70,
    ZelRecordOutputProc = 0x80,
    ZelRecordOutputUser = 0x90,
    ZelRecordMinSize = 0xA0
};

/* A record laid out at those offsets, for hosts that want a struct. The
 * reserved fields are the host's own. */
typedef struct ZelFilterRecord {
    ZelLinkProc announceProc;      /* 0x00 */
    void* reserved08;
    void* announceUser;            /* 0x10 */
    void* reserved18;
    int32_t privateOffset;         /* 0x20: record address + privateOffset = private area */
    uint8_t reserved24[0x58 - 0x24];
    uint16_t filterId;             /* 0x58 */
    uint8_t reserved5A[6];
    ZelLinkProc tagEchoProc;       /* 0x60 */
    void* reserved68;
    void* tagEchoUser;             /* 0x70 */
    void* reserved78;
    ZelLinkProc outputProc;        /* 0x80 */
    void* reserved88;
    void* outputUser;              /* 0x90 */
    void* reserved98;
} ZelFilterRecord;

#if defined(__cplusplus)
#define ZEL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
ZEL_STATIC_ASSERT(sizeof(void*) == 8, "the record layout is the 64-bit one");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, announceProc) == ZelRecordAnnounceProc, "announceProc");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, announceUser) == ZelRecordAnnounceUser, "announceUser");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, privateOffset) == ZelRecordPrivateOffset, "privateOffset");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, filterId) == ZelRecordFilterId, "filterId");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, tagEchoProc) == ZelRecordTagEchoProc, "tagEchoProc");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, tagEchoUser) == ZelRecordTagEchoUser, "tagEchoUser");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, outputProc) == ZelRecordOutputProc, "outputProc");
ZEL_STATIC_ASSERT(offsetof(ZelFilterRecord, outputUser) == ZelRecordOutputUser, "outputUser");
ZEL_STATIC_ASSERT(sizeof(ZelFilterRecord) == ZelRecordMinSize, "record size");

/* The filter's message procedure. */
ZEL_EXPORT int32_t ZelMain(void* record, uint32_t message, uint64_t wparam, uint64_t lparam);

#ifdef __cplusplus
}
#endif

#endif /* ZELFLATE_ZELFLATE_H */
