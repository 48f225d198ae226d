// canonical_codes.cpp: sorted insertion into a CodeList and canonical numbering.
#include "huffman/canonical_codes.h"

#include <string.h>

#include "filter/host_runtime.h"

int32_t insertCodeItem(CodeList *list, uint32_t symbol, uint8_t length) {
    if (list == nullptr) return ERR_INVALID_OBJECT;
    if (length == 0) return 0;
    if (list->count >= list->capacity) return ERR_INVALID_OBJECT;
    int32_t at = 0;
    while (at < list->count) {
        const CodeItem &item = list->items[at];
        if (item.length > length || (item.length == length && item.symbol > symbol)) break;
        at++;
    }
    if (at < list->count)
        memmove(&list->items[at + 1], &list->items[at], size_t(list->count - at) * sizeof(CodeItem));
    list->items[at].symbol = symbol;
    list->items[at].code = 0;
    list->items[at].length = length;
    list->count++;
    return 0;
}

int32_t assignCanonicalCodes(CodeList *list) {
    if (list == nullptr || list->count == 0) return 0;
    const uint32_t longest = list->items[list->count - 1].length;
    auto *lengthCounts = static_cast<uint32_t *>(HostAlloc((longest + 1) * sizeof(uint32_t), HOST_ZERO_FILL));
    if (lengthCounts == nullptr) return ERR_OUT_OF_MEMORY;
    auto *nextCodes = static_cast<uint32_t *>(HostAlloc((longest + 1) * sizeof(uint32_t), HOST_ZERO_FILL));
    if (nextCodes == nullptr) {
        (void)HostFree(lengthCounts);
        return ERR_OUT_OF_MEMORY;
    }
    for (int32_t i = 0; i < list->count; i++) lengthCounts[list->items[i].length]++;
    // RFC 1951 section 3.2.2, step 2: the first code of each length.
    uint32_t code = 0;
    for (uint32_t bits = 1; bits <= longest; bits++) {
        code = (code + lengthCounts[bits - 1]) << 1;
        nextCodes[bits] = code;
    }
    (void)HostFree(lengthCounts);
    for (int32_t i = 0; i < list->count; i++) {
        CodeItem &item = list->items[i];
        uint32_t value = nextCodes[item.length]++;
        // Only the low length bits take part: the one number that exceeds them
        // (512 in 9 bits, symbol 286 under flat lengths) is stored as 0.
        uint32_t reversed = 0;
        for (uint32_t b = 0; b < item.length; b++) {
            reversed = (reversed << 1) | (value & 1);
            value >>= 1;
        }
        item.code = reversed;
    }
    (void)HostFree(nextCodes);
    return 0;
}
