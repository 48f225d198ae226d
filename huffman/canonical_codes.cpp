// canonical_codes.cpp: a CodeList in canonical order, and canonical numbering.
#include "huffman/canonical_codes.h"

#include "filter/host_runtime.h"

void fillCodeList(CodeList *list, const SymbolEntry *entries, int32_t size) {
    int32_t start[MAX_CODE_LENGTH + 2] = {};
    for (int32_t s = 0; s < size; s++)
        if (entries[s].length != 0) start[entries[s].length + 1]++;
    for (int32_t bits = 1; bits <= MAX_CODE_LENGTH + 1; bits++) start[bits] += start[bits - 1];
    for (int32_t s = 0; s < size; s++) {
        const uint8_t length = entries[s].length;
        if (length == 0) continue;
        CodeItem &item = list->items[start[length]++];
        item.symbol = uint32_t(s);
        item.code = 0;
        item.length = length;
    }
    list->count = start[MAX_CODE_LENGTH];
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
