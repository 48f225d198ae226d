// symbol_buffer.h: the format of the SymbolBuffer, the LZ77 symbols of one block
// as 16-bit entries in parse order: the kind in the top two bits, the value in
// the low 14. A literal is one entry; a match is its length code, its length
// extra value (codes 265..284 only), its distance code, and its distance extra
// value (codes 4 and up only), in that order, so that an extra-bits entry always
// follows the code that gives its width. The end-of-block symbol is never stored.
#ifndef IMGDEFL_SYMBOL_BUFFER_H
#define IMGDEFL_SYMBOL_BUFFER_H

#include <stdint.h>

enum : uint16_t {
    SYM_LITERAL = 0x0000,         // a literal byte 0..255 or a length code 257..285
    SYM_DISTANCE = 0x4000,        // a distance code 0..29
    SYM_LENGTH_EXTRA = 0x8000,    // extra value of the length code before it, 0..31
    SYM_DISTANCE_EXTRA = 0xC000,  // extra value of the distance code before it, 0..8191
    SYM_TAG_MASK = 0xC000,
    SYM_VALUE_MASK = 0x3FFF,
};

#endif
