// canonical_codes.h: keeping a CodeList in canonical (length, symbol) order and
// numbering its codes as RFC 1951 section 3.2.2 does, stored bit-reversed for
// the least-significant-bit-first bit writer.
#ifndef IMGDEFL_CANONICAL_CODES_H
#define IMGDEFL_CANONICAL_CODES_H

#include <stdint.h>

#include "huffman_tree.h"

// Fills list with every symbol of the first size entries that has a length, in
// (length, symbol) order: the order that inserting the symbols one at a time in
// sorted position gives, made in two counting passes over the lengths.
// IN:  list->items has room for every coded symbol; lengths are 0..15.
// OUT: list->count items, each with code 0 until assignCanonicalCodes.
void fillCodeList(CodeList *list, const SymbolEntry *entries, int32_t size);

// Sets the code of every item. 0, or ERR_OUT_OF_MEMORY when a working array
// cannot be had (the items keep their codes; nothing stays allocated).
[[nodiscard]] int32_t assignCanonicalCodes(CodeList *list);

#endif
