// generators.cpp: the shared synthetic test data (generators.h).
#include "tests/support/generators.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform; each
// byte is the low 8 bits of one draw.
Bytes randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// With the seed fixed, a shorter text is a prefix of any longer one.
Bytes textBytes(size_t size) {
    static const char *words[] = {"the ", "raster ", "filter ", "compresses ", "each ", "window ", "into ",
                                  "one ", "block ", "with ", "dynamic ", "codes, ", "and ", "hands ",
                                  "pieces ", "of ", "output ", "to ", "next. ", "A ", "host ", "loads ", "it.\n"};
    std::mt19937 rng(12345);
    Bytes out;
    while (out.size() < size) {
        const char *w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word may overshoot: "the " and "raster " make 11 bytes, cut to 6 for size 6.
    out.resize(size);
    return out;
}

// The period must not be empty unless size is 0, as the index is taken modulo its length.
Bytes periodicBytes(size_t size, const Bytes &period) {
    Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = period[i % period.size()];
    return out;
}

Bytes rasterBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    const size_t width = 317;
    for (size_t i = 0; i < size; i++) {
        const size_t pixel = i / 3, x = pixel % width, y = pixel / width;
        const int channel = int(i % 3);
        // For x = 10, y = 4, channel 2 this is (30 + 8) / 3 = 12, and the noise makes it 12 to 14;
        // 255 + 2 wraps to 1.
        const int base = int((x * (channel + 1) + y * 2) / 3) & 0xFF;
        out[i] = uint8_t(base + int(rng() % 3));
    }
    return out;
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file looks the same to the caller as an empty one.
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
