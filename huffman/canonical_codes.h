// canonical_codes.h: keeping a CodeList in canonical (length, symbol) order and
// numbering its codes as RFC 1951 section 3.2.2 does, stored bit-reversed for
// the least-significant-bit-first bit writer.
#ifndef IMGDEFL_CANONICAL_CODES_H
#define IMGDEFL_CANONICAL_CODES_H

#include <stdint.h>

#include "huffman_tree.h"

// Adds (symbol, length) in order. 0 on success or when length is 0 (nothing
// added); ERR_INVALID_OBJECT when list is null or full, with no change.
[[nodiscard]] int32_t insertCodeItem(CodeList *list, uint32_t symbol, uint8_t length);

// Sets the code of every item. 0, or ERR_OUT_OF_MEMORY when a working array
// cannot be had (the items keep their codes; nothing stays allocated).
[[nodiscard]] int32_t assignCanonicalCodes(CodeList *list);

#endif
