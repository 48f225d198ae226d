// block_writer.h: the writer of a dynamic block (block sub-states BLOCK_HEADER
// to BLOCK_LITERAL_REPEAT): the header, the code-length code lengths, the run-length coded code lengths and the
// symbols with their extra bits, each step a resumption point in blockState.
#ifndef IMGDEFL_BLOCK_WRITER_H
#define IMGDEFL_BLOCK_WRITER_H

#include <stdint.h>

#include "huffman/huffman_tree.h"
#include "zstream/deflate_stream.h"

// Code-length symbols of RFC 1951 section 3.2.7 that carry a repeat count.
enum : uint8_t {
    REPEAT_PREVIOUS = 16,  // 3..6 copies of the previous length, 2 extra bits
    REPEAT_ZERO_SHORT = 17,  // 3..10 zeros, 3 extra bits
    REPEAT_ZERO_LONG = 18,   // 11..138 zeros, 7 extra bits
};

// One symbol of the code-length alphabet as the header sends it: a code length
// 0..15, or a repeat code with its repeat value.
struct CodeLengthSymbol {
    uint8_t symbol;  // code-length symbol 0..18
    uint8_t repeat;  // repeat value for 16, 17, 18 (count minus its minimum)
};

// Room for the code lengths of one tree as nextLengthCode reads them: the
// largest alphabet's, then eight bytes of LENGTHS_END.
inline constexpr int32_t GATHERED_LENGTHS_SIZE = LITERAL_ALPHABET_SIZE + 8;
// Follows the gathered lengths: it equals no code length, so a run stops there.
inline constexpr uint8_t LENGTHS_END = 0xFF;

// Copies the first count code lengths of tree (count <= its alphabet size) to
// lengths, a byte each, and LENGTHS_END into the eight bytes after them.
void gatherCodeLengths(const HuffmanTree *tree, int32_t count, uint8_t lengths[GATHERED_LENGTHS_SIZE]);

// The next code-length symbol for the count code lengths gathered in lengths,
// from *cursor on; advances *cursor past what it covers. False when *cursor
// has reached count. The block set-up counts with it and the writer sends with
// it, so every symbol sent has been counted.
bool nextLengthCode(const uint8_t *lengths, int32_t *cursor, int32_t count, CodeLengthSymbol *out);

// Writes from blockState BLOCK_HEADER .. BLOCK_LITERAL_REPEAT on, for a block
// of the first blockSize window bytes, which stay in place until the block is
// complete (its literals are read from there). DS_OUTPUT_FULL when a put
// filled the area; DS_BLOCK_DONE (deflate/block_encoder.h) when the last
// symbol has been written (the completion follows); ERR_INVALID_OBJECT for a
// blockState or a symbol buffer record that correct code never makes.
[[nodiscard]] int32_t writeBlock(DeflateStream *stream, int32_t blockSize);

#endif
