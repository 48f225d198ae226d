// imgdefl.h: everything a host needs to drive the filter: the entry point, the
// host's FilterInstance record, message numbers, statuses and result constants.
// The record layouts here are the host's; the static assertions pin them down.
// A host may be C11 or C++: C sees the same record and the same values, its
// constants as int (every one fits), C++ with their fixed types.
#ifndef IMGDEFL_H
#define IMGDEFL_H

#include <stddef.h>
#include <stdint.h>

// The host calls every four-argument entry point with the convention of a window
// procedure; only the 32-bit Windows build has a convention to choose.
#if defined(_WIN32) && !defined(_WIN64)
#define VOR_CALL __stdcall
#else
#define VOR_CALL
#endif

// An enumeration of constants with a fixed type in C++; C11 has no fixed
// types, and its constants are int.
#ifdef __cplusplus
#define IMGDEFL_CONSTANTS(type) enum : type
#define IMGDEFL_STATIC_ASSERT(condition) static_assert(condition, #condition)
#else
#define IMGDEFL_CONSTANTS(type) enum
#define IMGDEFL_STATIC_ASSERT(condition) _Static_assert(condition, #condition)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FilterInstance FilterInstance;

// An entry point of a filter or of the owner: (instance or handle, message,
// wParam, lParam) -> signed 32-bit status. wParam and lParam are pointer-sized,
// so 32-bit in the 32-bit DLL.
typedef int32_t(VOR_CALL *FilterEntry)(FilterInstance *instance, uint32_t message,
                                       uintptr_t wParam, intptr_t lParam);

// The host's record for one filter of a chain. The host creates and owns it; the
// filter reads the named fields and writes only its private area. Each entry
// point sits 8 bytes before its handle. With 32-bit pointers the offsets are the
// host's (0x00, 0x08, 0x10, 0x2C, 0x30, 0x38, 0x40, 0x48); with 64-bit pointers
// the same offsets hold, each pointer filling the whole 8-byte slot, and the
// record grows from 0x4C to 0x50 bytes.
struct FilterInstance {
    FilterEntry ownerEntry;       // 0x00: receives the filter's tag messages
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved04;          // 0x04: host's
#endif
    FilterInstance *ownerHandle;  // 0x08: first argument for ownerEntry
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved0C;          // 0x0C: host's
#endif
    uint32_t privateOffset;       // 0x10: bytes from the record's start to the filter's private area
    uint8_t reserved14[0x18];     // 0x14..0x2B: host's
    uint16_t filterId;            // 0x2C: packed into the low half of failure statuses
    uint16_t reserved2E;          // 0x2E: host's
    FilterEntry callbackEntry;    // 0x30: told of a set-tag message for the compression tag
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved34;
#endif
    FilterInstance *callbackHandle;  // 0x38: null = no callback
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved3C;
#endif
    FilterEntry nextEntry;        // 0x40: entry point of the next filter
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved44;
#endif
    FilterInstance *nextHandle;   // 0x48: the next filter's instance; null = no next filter
};

// The module's one export.
int32_t VOR_CALL VorMain(FilterInstance *instance, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);

#ifdef __cplusplus
}
#endif

IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, ownerEntry) == 0x00);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, ownerHandle) == 0x08);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, privateOffset) == 0x10);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, filterId) == 0x2C);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, callbackEntry) == 0x30);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, callbackHandle) == 0x38);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, nextEntry) == 0x40);
IMGDEFL_STATIC_ASSERT(offsetof(FilterInstance, nextHandle) == 0x48);
IMGDEFL_STATIC_ASSERT(sizeof(void *) == 4 ? sizeof(FilterInstance) == 0x4C : sizeof(FilterInstance) == 0x50);

// Message numbers: the low 16 bits of VorMain's second argument. The high 16
// bits are never looked at and travel on unchanged.
IMGDEFL_CONSTANTS(uint32_t) {
    MSG_GET_MODULE_HANDLE = 0x221,   // lParam: address of a 32-bit cell for the module handle
    MSG_DEFINE_TAG = 0x300,          // filter to owner: wParam 1, lParam 0x40103
    MSG_SET_TAG = 0x321,             // wParam: tag number in the low 16 bits; lParam: value
    MSG_QUERY_PRIVATE_SIZE = 0x502,  // answered with sizeof(ZipContext)
    MSG_ANNOUNCE_TAGS = 0x520,       // filter defines and sets its tag through the owner
    MSG_FINISH = 0x533,
    MSG_START = 0x601,
    MSG_WRITE = 0x602,               // wParam: byte count in the low 16 bits; lParam: the bytes
    MSG_NUMBER_MASK = 0xFFFF,
    MSG_FLAG_REWRITTEN = 0x1000,     // ORed into a set-tag message the filter rewrote
};

// The compression tag: TIFF's Compression (259); 4 is TIFF's field type for a
// 32-bit unsigned value, carried in the high half of the define message's lParam.
IMGDEFL_CONSTANTS(uint32_t) {
    TAG_COMPRESSION = 0x103,
    TAG_FIELD_TYPE_LONG = 4,
    TAG_DEFINE_COMPRESSION = (TAG_FIELD_TYPE_LONG << 16) | TAG_COMPRESSION,  // 0x40103
    COMPRESSION_CODE_ZIP = 50013,                                            // 0xC35D
};

// Statuses: signed 32-bit, negative for failure. 16-bit codes travel sign
// extended and leave VorMain packed with the filter's id (code << 16 | id).
IMGDEFL_CONSTANTS(int32_t) {
    ERR_OUT_OF_MEMORY = -4500,
    ERR_INVALID_OBJECT = -4501,
    ERR_WRITE_FAILED = -4456,
    ERR_ZIP_COMPRESSION = -4702,
    ERR_CANCELLED = -15003,
};

// Sizes a host sees: compressed data arrives in pieces of exactly
// OUTPUT_PIECE_SIZE bytes, then one shorter last piece; a write carries at most
// MAX_WRITE_SIZE bytes (its count has 16 bits).
IMGDEFL_CONSTANTS(uint32_t) {
    OUTPUT_PIECE_SIZE = 8192,
    MAX_WRITE_SIZE = 65535,
};

// String table ids of the module's resources.
IMGDEFL_CONSTANTS(uint32_t) {
    IDS_VERSION = 128,
    IDS_DESCRIPTION = 129,
    IDS_RIGHTS = 130,
    IDS_ZIP_INIT_ERROR = 4701,
    IDS_ZIP_COMPRESSION_ERROR = 4702,
    IDS_ZIP_COMPRESSION_ERROR_2 = 4703,
};

// How a failure leaves VorMain: a 16-bit code, sign extended (high half all
// ones), moves into the high half and the filter's id fills the low half. A
// status with any other high half was packed further down the chain and passes
// unchanged. Hosts unpack with statusCode and statusFilterId.
static inline int32_t packStatus(int32_t status, uint16_t filterId) {
    if (status < 0 && ((uint32_t)status & 0xFFFF0000u) == 0xFFFF0000u)
        return (int32_t)(((uint32_t)status << 16) | filterId);
    return status;
}
static inline int32_t statusCode(int32_t packed) { return (int16_t)((uint32_t)packed >> 16); }
static inline uint16_t statusFilterId(int32_t packed) { return (uint16_t)((uint32_t)packed & 0xFFFFu); }

#endif
