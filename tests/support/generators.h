// generators.h: the synthetic test data that every test program shares, the
// native tests and the Windows test host alike: random bytes, English-like
// text, periodic bytes and a smooth raster, each fixed by its arguments, and a
// whole-file reader. Standard C++ only, so that the 32-bit host under Wine
// builds it too.
#ifndef IMGDEFL_GENERATORS_H
#define IMGDEFL_GENERATORS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t size, uint32_t seed);
Bytes textBytes(size_t size);                   // English-like text
Bytes periodicBytes(size_t size, const Bytes &period);
Bytes rasterBytes(size_t size, uint32_t seed);  // a smooth synthetic RGB raster, 317 pixels a row
Bytes readFile(const std::string &path);        // empty when unreadable

#endif
