// test_support.cpp: decoders, drivers, a block reader and test data for the tests.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "filter/host_runtime.h"
#include "host/chain/filter_chain.h"
#include "zstream/deflate_stream.h"
#include "zstream/engine.h"

EngineRun compressWithEngine(const Bytes &input, const WriteSizes &writeSizes, const AreaSizes &areaSizes) {
    EngineRun run;
    auto *stream = static_cast<DeflateStream *>(HostAlloc(sizeof(DeflateStream), HOST_ZERO_FILL));
    Bytes area;
    auto freshArea = [&] {
        const int32_t size = areaSizes();
        // assign may move or overwrite the buffer, so takeArea has to copy the old bytes out
        // first, and nextOut is set again each time.
        area.assign(size_t(size), 0);
        stream->nextOut = area.data();
        stream->availOut = size;
        stream->outputSize = size;
    };
    auto takeArea = [&] { run.stream.insert(run.stream.end(), area.data(), stream->nextOut); };
    freshArea();
    size_t at = 0;
    bool failed = false;
    // Calls the engine until it reports the wanted state, swapping output areas whenever one
    // fills. Those extra rounds count in run.calls too.
    auto drive = [&](int32_t until) {
        for (;;) {
            const int32_t r = runStream(stream);
            run.calls++;
            if (r < 0) {
                run.failure = r;
                failed = true;
                return;
            }
            if (r == DS_OUTPUT_FULL) {
                takeArea();
                freshArea();
                continue;
            }
            if (r != until) {
                // A non-negative but unexpected result is recorded as a made-up negative code: -1
                // when the engine asks for input although the stream should end, -2 for other
                // states, such as an end while input is still being fed.
                run.failure = r == DS_NEED_INPUT ? -1 : -2;
                failed = true;
                return;
            }
            return;
        }
    };
    while (!failed && at < input.size()) {
        uint32_t n = writeSizes();
        if (n > input.size() - at) n = uint32_t(input.size() - at);
        stream->nextIn = input.data() + at;
        stream->availIn = int32_t(n);
        drive(DS_NEED_INPUT);
        at += n;
    }
    // Finishing is a drive with no input. The last area is usually part full, and takeArea copies
    // just up to nextOut.
    if (!failed) {
        stream->nextIn = nullptr;
        stream->availIn = 0;
        drive(DS_STREAM_END);
        if (!failed) takeArea();
    }
    releaseStream(stream);
    return run;
}

EngineRun compressWithEngine(const Bytes &input) {
    // For 100000 input bytes this gives 100000 + 25000 + 4096 = 129096.
    const int32_t area = int32_t(input.size() + input.size() / 4 + 4096);  // more than any stream needs
    return compressWithEngine(input, fixedSize(65535), [area] { return area; });
}

ModuleRun compressWithModule(const Bytes &input, const WriteSizes &writeSizes) {
    ModuleRun run;
    const int32_t privateSize = VorMain(nullptr, MSG_QUERY_PRIVATE_SIZE, 0, 0);
    FilterChain chain(7, uint32_t(privateSize));
    FilterInstance *filter = chain.filter();
    run.startStatus = VorMain(filter, MSG_START, 0, 0);
    size_t at = 0;
    // A failed start skips the writes, and a failed write ends them, but MSG_FINISH below is sent
    // in either case so that the filter can let go of what it holds.
    while (run.startStatus >= 0 && at < input.size()) {
        uint32_t n = writeSizes();
        // The last write is cut to what is left: 100000 bytes in writes of 65535 go as 65535 and
        // 34465.
        if (n > input.size() - at) n = uint32_t(input.size() - at);
        const int32_t s = VorMain(filter, MSG_WRITE, n, reinterpret_cast<intptr_t>(input.data() + at));
        if (s < 0) {
            run.writeStatus = s;
            break;
        }
        at += n;
    }
    run.finishStatus = VorMain(filter, MSG_FINISH, 0, 0);
    run.stream = chain.next.received;
    run.pieceSizes = chain.next.pieceSizes;
    return run;
}

ModuleRun compressWithModule(const Bytes &input) { return compressWithModule(input, fixedSize(65535)); }

namespace {

// A small inflate that walks the blocks, only to tell where each one ends.
struct BitReader {
    const Bytes &in;
    size_t pos = 2;  // after the zlib header
    uint32_t bitBuf = 0;
    int bitCnt = 0;
    bool bad = false;
    // Takes n bits, lowest first, loading a byte only when short, so fewer than 8 bits stay
    // buffered afterwards. From 0x05, bits(1) gives 1 and bits(2) then gives 2. At the end of
    // input it returns 0 and sets bad, which stays set, so callers may test it later.
    uint32_t bits(int n) {
        while (bitCnt < n) {
            if (pos >= in.size()) {
                bad = true;
                return 0;
            }
            bitBuf |= uint32_t(in[pos++]) << bitCnt;
            bitCnt += 8;
        }
        const uint32_t v = bitBuf & ((1u << n) - 1);
        bitBuf >>= n;
        bitCnt -= n;
        return v;
    }
};

// A canonical Huffman code: count holds the number of codes of each length, symbol the symbols
// sorted by code length and then by value.
struct Decoder {
    uint16_t count[16]{};
    uint16_t symbol[320]{};
};

// A counting sort by code length. Lengths {2, 1, 3, 3} give counts 1, 1, 2 for lengths 1 to 3,
// offsets 0, 1, 2 and the symbol order 1, 0, 2, 3.
bool buildDecoder(Decoder *d, const uint8_t *lengths, int n) {
    *d = Decoder{};
    for (int i = 0; i < n; i++) d->count[lengths[i]]++;
    // Length 0 means an unused symbol; counting those would shift the offsets of the real ones.
    d->count[0] = 0;
    uint16_t offs[16]{};
    for (int i = 1; i < 16; i++) offs[i] = uint16_t(offs[i - 1] + d->count[i - 1]);
    for (int i = 0; i < n; i++)
        if (lengths[i]) d->symbol[offs[lengths[i]]++] = uint16_t(i);
    return true;
}

// Reads one bit at a time; first is the lowest code of the current length and index the place of
// its symbol. With the lengths {2, 1, 3, 3}, bits 1, 1, 1 reach length 3 with code 7, first 6 and
// index 2, so the result is symbol[3] = 3. Returns -1 when no code matches within 15 bits.
int decodeSymbol(BitReader &br, const Decoder &d) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; len++) {
        code |= int(br.bits(1));
        const int c = d.count[len];
        if (code - c < first) return d.symbol[index + (code - first)];
        index += c;
        first = (first + c) << 1;
        code <<= 1;
        if (br.bad) return -1;
    }
    return -1;
}

}  // namespace

std::vector<BlockInfo> readBlocks(const Bytes &stream) {
    static const uint16_t lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint8_t dext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<BlockInfo> blocks;
    if (stream.size() < 6) return {};
    BitReader br{stream};
    for (;;) {
        BlockInfo info{};
        info.bfinal = int(br.bits(1));
        info.btype = int(br.bits(2));
        if (info.btype == 0) {
            // Stored data starts on a byte boundary. The buffer holds less than one byte here, so
            // dropping it aligns the reader at pos.
            br.bitBuf = 0;
            br.bitCnt = 0;
            if (br.pos + 4 > stream.size()) return {};
            const uint32_t len = stream[br.pos] | (stream[br.pos + 1] << 8);
            br.pos += 4 + len;
            info.outputBytes = len;
        } else {
            uint8_t lengths[320]{};
            Decoder lit, dist;
            if (info.btype == 1) {
                for (int i = 0; i < 288; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
                buildDecoder(&lit, lengths, 288);
                // Reuses the front of lengths; the literal table is already built, and just these
                // 30 entries are read.
                for (int i = 0; i < 30; i++) lengths[i] = 5;
                buildDecoder(&dist, lengths, 30);
            } else if (info.btype == 2) {
                info.hlit = int(br.bits(5)) + 257;
                info.hdist = int(br.bits(5)) + 1;
                info.hclen = int(br.bits(4)) + 4;
                uint8_t cl[19]{};
                // Lengths past hclen are not sent and stay 0, meaning unused.
                for (int i = 0; i < info.hclen; i++) cl[order[i]] = uint8_t(br.bits(3));
                Decoder cld;
                buildDecoder(&cld, cl, 19);
                int n = 0;
                while (n < info.hlit + info.hdist) {
                    const int sym = decodeSymbol(br, cld);
                    if (sym < 0) return {};
                    if (sym < 16) {
                        lengths[n++] = uint8_t(sym);
                    } else {
                        int rep = 0;
                        uint8_t val = 0;
                        if (sym == 16) {
                            if (n == 0) return {};
                            // Literal and distance lengths form one sequence, so a repeat may run
                            // across the border between them.
                            val = lengths[n - 1];
                            rep = 3 + int(br.bits(2));
                        } else if (sym == 17) {
                            rep = 3 + int(br.bits(3));
                        } else {
                            rep = 11 + int(br.bits(7));
                        }
                        // Keeps a repeat inside the announced total, at most 288 + 32 = 320, the
                        // size of lengths. With a total of 258 and n = 250, a run of 11 is
                        // rejected.
                        if (n + rep > info.hlit + info.hdist) return {};
                        while (rep--) lengths[n++] = val;
                    }
                }
                buildDecoder(&lit, lengths, info.hlit);
                buildDecoder(&dist, lengths + info.hlit, info.hdist);
            } else {
                return {};
            }
            for (;;) {
                const int sym = decodeSymbol(br, lit);
                if (sym < 0 || br.bad) return {};
                if (sym < 256) {
                    info.outputBytes++;
                } else if (sym == 256) {
                    break;
                } else {
                    const int li = sym - 257;
                    // Symbols 286 and 287 have codes in the fixed table but no length entry.
                    if (li >= 29) return {};
                    // Symbol 266 gives li = 9: base 13 plus one extra bit, so 13 or 14 bytes.
                    info.outputBytes += lbase[li] + br.bits(lext[li]);
                    const int ds = decodeSymbol(br, dist);
                    // The distance itself is not needed, but its extra bits must be consumed to
                    // stay in step with the stream.
                    if (ds < 0 || ds >= 30) return {};
                    (void)br.bits(dext[ds]);
                }
            }
        }
        if (br.bad) return {};
        blocks.push_back(info);
        if (info.bfinal) break;
    }
    return blocks;
}

Bytes selfExecutable(size_t maxSize) {
    Bytes bytes = readFile("/proc/self/exe");
    if (bytes.size() > maxSize) bytes.resize(maxSize);
    return bytes;
}

// The build folder's photographs (tests/CMakeLists.txt); a program built
// without them, such as the DLL cross-check, never asks for them.
#ifndef IMGDEFL_TEST_DATA_DIR
#define IMGDEFL_TEST_DATA_DIR "(a program built without the tests' photographs)"
#endif

std::vector<std::string> rasterCorpus() {
    std::vector<std::string> files;
    // ADD_FAILURE does not stop the test, so one run reports each missing file and still returns
    // those present.
    for (const char *name : {"photo.rgb", "photo.grey", "photo.rgba", "photo.bilevel"}) {
        const std::string path = std::string(IMGDEFL_TEST_DATA_DIR) + "/" + name;
        if (access(path.c_str(), R_OK) == 0)
            files.push_back(path);
        else
            ADD_FAILURE() << path << " is missing: the build makes it (tests/make_test_data.sh)";
    }
    return files;
}

std::vector<NamedSample> roundTripSamples() {
    std::vector<NamedSample> s;
    s.push_back({"one_byte", Bytes{0x01}});
    s.push_back({"two_bytes", Bytes{0x41, 0x42}});
    s.push_back({"five_equal", Bytes(5, 0x33)});
    s.push_back({"abcabc", Bytes{'a', 'b', 'c', 'a', 'b', 'c'}});
    // Sizes just below, at and just above multiples of 32768: 98305 is 3 * 32768 + 1.
    for (size_t n : {32767u, 32768u, 32769u, 65536u, 65537u, 98305u})
        s.push_back({"random_boundary-" + std::to_string(n), randomBytes(n, uint32_t(n))});
    s.push_back({"equal_100k", Bytes(100000, 0x00)});
    s.push_back({"period2", periodicBytes(70000, {1, 2})});
    s.push_back({"period3", periodicBytes(70000, {7, 8, 9})});
    s.push_back({"period7", periodicBytes(70000, {1, 2, 3, 4, 5, 6, 7})});
    s.push_back({"text", textBytes(200000)});
    s.push_back({"raster", rasterBytes(300000, 5)});
    // These bytes depend on the running program, so two test programs get different data under
    // this name.
    s.push_back({"executable", selfExecutable(400000)});
    s.push_back({"random", randomBytes(200000, 99)});
    return s;
}

RuntimeStats runtimeStats() {
    RuntimeStats stats;
    runtimeGetStats(&stats);
    return stats;
}

bool runtimeClean() {
    const RuntimeStats s = runtimeStats();
    return s.liveBlocks[0] == 0 && s.liveBlocks[1] == 0 && s.wrongPairReleases == 0 && s.doubleReleases == 0;
}

// Copies of the returned function share one generator through the shared_ptr, so they continue a
// single sequence. Needs low <= high and less than the full 32-bit range, as high - low + 1 would
// otherwise wrap to 0. For 1 to 65535 the remainder is 0 to 65534, plus 1.
std::function<uint32_t()> randomSizes(uint32_t seed, uint32_t low, uint32_t high) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, low, high] { return low + uint32_t((*rng)() % (high - low + 1)); };
}

std::function<uint32_t()> fixedSize(uint32_t size) {
    return [size] { return size; };
}
