// code_lengths.h: buildHuffmanCode, code lengths from symbol frequencies by
// Huffman's construction with fixed tie rules, then the tree's canonical code.
#ifndef IMGDEFL_CODE_LENGTHS_H
#define IMGDEFL_CODE_LENGTHS_H

#include <stdint.h>

#include "huffman_tree.h"

// Longest code of the code-length alphabet: its lengths travel in 3 bits.
inline constexpr int32_t MAX_CODE_LENGTH_CODE_LENGTH = 7;

// IN:  every entry field but frequency is 0 (a fresh tree); called once per tree.
// OUT: lengths in the entries and a code list with canonical codes, unless no
//      symbol occurred (no list, all lengths 0). limitLengths bounds the heights
//      of merged nodes so that no length exceeds 7 (code-length alphabet only).
//      Returns 0, ERR_OUT_OF_MEMORY (lengths final, list absent or without
//      codes), or ERR_INVALID_OBJECT if a bounded merge found no two candidates,
//      which the 19-symbol alphabet cannot produce.
[[nodiscard]] int32_t buildHuffmanCode(HuffmanTree *tree, int32_t limitLengths);

#endif
