// canonical_codes.cpp: a CodeList in canonical order, and canonical numbering.
#include "huffman/canonical_codes.h"

#include <string.h>

#include "filter/host_runtime.h"
#include "zstream/invariant.h"

namespace {

// Each byte with its bits in reverse order.
struct ReversedBytes {
    uint8_t of[256];
};
constexpr ReversedBytes makeReversedBytes() {
    ReversedBytes table{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t r = 0;
        for (uint32_t bit = 0; bit < 8; bit++) r |= ((b >> bit) & 1) << (7 - bit);
        table.of[b] = uint8_t(r);
    }
    return table;
}
constexpr ReversedBytes REVERSED_BYTES = makeReversedBytes();

// The low length bits (1..15) of value in reverse order: its bit length - 1
// in bit 0. Bits of value at and above length take no part.
inline uint32_t reverseCode(uint32_t value, uint32_t length) {
    const uint32_t reversed16 = (uint32_t(REVERSED_BYTES.of[value & 0xFF]) << 8) | REVERSED_BYTES.of[(value >> 8) & 0xFF];
    return reversed16 >> (16 - length);
}

}  // namespace

void fillCodeList(CodeList *list, const SymbolEntry *entries, int32_t size) {
    // start[length] is where the next symbol of that length goes. Both passes
    // take every symbol without a branch on its length: the symbols without a
    // code count at length 0 and all go to the spare last item of a staging
    // list in this frame, whose coded items are then copied whole.
    IMGDEFL_ASSERT(size <= LITERAL_ALPHABET_SIZE, "no alphabet is larger than the literal/length tree's");
    CodeItem staged[LITERAL_ALPHABET_SIZE + 1];
    int32_t start[MAX_CODE_LENGTH + 1] = {};
    for (int32_t s = 0; s < size; s++) start[entries[s].length]++;
    int32_t next = 0;
    for (int32_t bits = 1; bits <= MAX_CODE_LENGTH; bits++) {
        const int32_t count = start[bits];
        start[bits] = next;
        next += count;
    }
    start[0] = LITERAL_ALPHABET_SIZE;
    for (int32_t s = 0; s < size; s++) {
        const uint8_t length = entries[s].length;
        CodeItem &item = staged[start[length]];
        start[length] += length != 0;
        item.symbol = uint32_t(s);
        item.code = 0;
        item.length = length;
    }
    memcpy(list->items, staged, size_t(next) * sizeof(CodeItem));
    list->count = next;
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
        // Only the low length bits take part: the one number that exceeds them
        // (512 in 9 bits, symbol 286 under flat lengths) is stored as 0.
        item.code = reverseCode(nextCodes[item.length]++, item.length);
    }
    (void)HostFree(nextCodes);
    return 0;
}
