// test_support.h: helpers shared by the native tests: independent decoders
// (zlib, libdeflate), direct engine drivers with chosen output-area sizes, a
// deflate block-header reader, test data, and the runtime stand-in's counters.
#ifndef IMGDEFL_TEST_SUPPORT_H
#define IMGDEFL_TEST_SUPPORT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/runtime/runtime_control.h"
#include "tests/support/decoders.h"
#include "tests/support/generators.h"

// Area sizes for each engine call: returns the size of the next output area.
using AreaSizes = std::function<int32_t()>;
// Write sizes: returns the size of the next write (1..65535).
using WriteSizes = std::function<uint32_t()>;

struct EngineRun {
    Bytes stream;
    int32_t failure = 0;    // first negative result, 0 if none
    int64_t calls = 0;      // runStream calls
};

// Drives runStream directly (no context), writes of writeSizes() bytes each,
// areas of areaSizes() bytes each, then the finish; releases everything.
EngineRun compressWithEngine(const Bytes &input, const WriteSizes &writeSizes, const AreaSizes &areaSizes);
EngineRun compressWithEngine(const Bytes &input);  // 65535-byte writes, one huge area

// Compresses through VorMain with the chain stand-in: MSG_START, MSG_WRITE of
// writeSizes() bytes each, MSG_FINISH. Pieces as the next filter received them.
struct ModuleRun {
    Bytes stream;
    std::vector<uint32_t> pieceSizes;
    int32_t startStatus = 0, writeStatus = 0, finishStatus = 0;
};
ModuleRun compressWithModule(const Bytes &input, const WriteSizes &writeSizes);
ModuleRun compressWithModule(const Bytes &input);

// The deflate blocks of a zlib stream: BFINAL and BTYPE of each, read by a small
// independent decoder (dynamic and fixed Huffman, stored), and the bytes each
// block produced. Empty when the stream is malformed.
struct BlockInfo {
    int bfinal;
    int btype;
    size_t outputBytes;
    int hlit, hdist, hclen;
};
std::vector<BlockInfo> readBlocks(const Bytes &stream);

// Test data.
Bytes selfExecutable(size_t maxSize);                // bytes of this test binary
// The real photographs that the build makes into its testdata folder
// (tests/make_test_data.sh); each one missing is a test failure.
std::vector<std::string> rasterCorpus();

// The round-trip corpus of the engine's stream tests, also fed to the 32-bit
// DLL by the cross-check: single bytes, the block boundaries, equal bytes,
// short periods, text, a raster, an executable, random bytes; every name is
// unique and a valid file name. The real rasters come on top (rasterCorpus).
struct NamedSample {
    std::string name;
    Bytes data;
};
std::vector<NamedSample> roundTripSamples();

// Runtime stand-in counters.
RuntimeStats runtimeStats();
bool runtimeClean();  // no live block in either pair, no wrong-pair or repeated release

// A random write-size or area-size sequence from a seed, in [low, high].
std::function<uint32_t()> randomSizes(uint32_t seed, uint32_t low, uint32_t high);
std::function<uint32_t()> fixedSize(uint32_t size);

#endif
