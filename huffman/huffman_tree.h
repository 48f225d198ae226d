// huffman_tree.h: the records of one Huffman code (a HuffmanTree per alphabet and
// block, its SymbolEntry array and its CodeList of coded symbols), and how they
// are made, tabulated and released. All storage comes from HostAlloc zero-filled
// and goes back through HostFree.
#ifndef IMGDEFL_HUFFMAN_TREE_H
#define IMGDEFL_HUFFMAN_TREE_H

#include <stdint.h>

#include "deflate/deflate_codes.h"

// Tree sizes, fixed a little above the alphabets that the
// headers carry (deflate/deflate_codes.h): the literal/length tree has room for
// 287 symbols (286 is never used), the distance tree for 33 (30 and up never
// used). Both sizes take part in the code of a block whose lengths had to be
// flattened, so they are part of the output format.
inline constexpr uint16_t LITERAL_ALPHABET_SIZE = LITERAL_LENGTH_SYMBOLS + 1;
inline constexpr uint16_t DISTANCE_ALPHABET_SIZE = DISTANCE_SYMBOLS + 3;
inline constexpr uint16_t CODE_LENGTH_ALPHABET_SIZE = CODE_LENGTH_SYMBOLS;
static_assert(LITERAL_ALPHABET_SIZE == 287 && DISTANCE_ALPHABET_SIZE == 33, "part of the output format");
inline constexpr uint16_t END_OF_BLOCK = 256;

// Longest code RFC 1951 allows for the literal/length and distance alphabets.
inline constexpr int32_t MAX_CODE_LENGTH = 15;

struct SymbolEntry {
    uint16_t frequency;  // occurrences in the current block; the block encoder adds 1 per occurrence
    uint32_t weight;     // code builder: non-zero only on the entry that represents a live node
    uint16_t nodeId;     // node the symbol belongs to: 0 unused, 1..n unmerged leaves, > n merged
    uint16_t height;     // height of the subtree whose weight the entry holds; 0 for a leaf
    uint8_t length;      // code length in bits; 0 = no code
};

struct CodeItem {
    uint32_t symbol;  // symbol number
    uint32_t code;    // the code bit-reversed within length bits: its first bit is bit 0
    uint8_t length;   // 1..15
};

struct CodeList {
    int32_t count;     // items in use, ordered by (length, symbol)
    int32_t capacity;  // item slots: the tree's alphabetSize
    CodeItem *items;   // capacity items; owned by the list
};

struct HuffmanTree {
    SymbolEntry *entries;   // alphabetSize entries indexed by symbol; owned by the tree
    uint16_t alphabetSize;  // 287, 33 or 19
    uint32_t totalCount;    // occurrences counted this block: the sum of the frequencies
    CodeList *codeList;     // the coded symbols; null until buildHuffmanCode; owned by the tree
};

// Returns a zero-filled tree with alphabetSize entries, or null with nothing left
// allocated.
[[nodiscard]] HuffmanTree *createHuffmanTree(uint16_t alphabetSize);

// Counts one occurrence of symbol in tree.
inline void countSymbol(HuffmanTree *tree, uint32_t symbol) {
    tree->entries[symbol].frequency++;
    tree->totalCount++;
}

// Copies the codes of list into table, indexed by symbol: code | length << 16
// (codeBits and codeWidth of zstream/deflate_stream.h take it apart), and 0 for
// every symbol without a code, when list is null, and for items whose symbol is
// at or above tableSize. The writer finds every code here, in one step.
void tabulateCodes(const CodeList *list, uint32_t *table, uint32_t tableSize);

// Release through the holder, which is then null; an empty holder is left alone.
void releaseCodeList(CodeList **holder);
void releaseHuffmanTree(HuffmanTree **holder);

#endif
