// huffman_tree.cpp: making, tabulating and releasing Huffman trees and code lists.
#include "huffman/huffman_tree.h"

#include "filter/host_runtime.h"

// Allocates a tree with its entries, spreads a code list into a symbol-indexed table, and frees
// trees and lists, children before the record that holds their pointers.
HuffmanTree *createHuffmanTree(uint16_t alphabetSize) {
    auto *tree = static_cast<HuffmanTree *>(HostAlloc(sizeof(HuffmanTree), HOST_ZERO_FILL));
    if (tree == nullptr) return nullptr;
    tree->entries =
        static_cast<SymbolEntry *>(HostAlloc(uint32_t{alphabetSize} * sizeof(SymbolEntry), HOST_ZERO_FILL));
    if (tree->entries == nullptr) {
        (void)HostFree(tree);
        return nullptr;
    }
    tree->alphabetSize = alphabetSize;
    return tree;
}

void tabulateCodes(const CodeList *list, uint32_t *table, uint32_t tableSize) {
    // The loop below visits coded symbols only, so stale values of the others must be cleared
    // here, even for a null list.
    for (uint32_t s = 0; s < tableSize; s++) table[s] = 0;
    if (list == nullptr) return;
    for (int32_t i = 0; i < list->count; i++) {
        const CodeItem &item = list->items[i];
        // Codes have at most 15 bits and stay clear of the length: code 5 of length 3 gives
        // 0x30005.
        if (item.symbol < tableSize) table[item.symbol] = item.code | (uint32_t(item.length) << 16);
    }
}

void releaseCodeList(CodeList **holder) {
    CodeList *list = *holder;
    if (list == nullptr) return;
    if (list->items != nullptr) (void)HostFree(list->items);
    (void)HostFree(list);
    *holder = nullptr;
}

void releaseHuffmanTree(HuffmanTree **holder) {
    HuffmanTree *tree = *holder;
    if (tree == nullptr) return;
    if (tree->entries != nullptr) (void)HostFree(tree->entries);
    // Does nothing when buildHuffmanCode attached no list, as for a tree without occurrences.
    releaseCodeList(&tree->codeList);
    (void)HostFree(tree);
    *holder = nullptr;
}
