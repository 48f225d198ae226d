// adler32.h: the Adler-32 checksum of RFC 1950 section 8.2, which the zlib
// trailer carries: s1 = 1 + the sum of the bytes, s2 = the sum of the s1 after
// each byte, both modulo ADLER_MODULUS, packed as s2 << 16 | s1.
#ifndef IMGDEFL_ADLER32_H
#define IMGDEFL_ADLER32_H

#include <stdint.h>

// The largest prime below 65536.
inline constexpr uint32_t ADLER_MODULUS = 65521;

// The loops that can sum the bytes; all give the same checksum. PORTABLE is
// plain C++, SSE2 the baseline of both x86 builds (the 32-bit DLL's only
// one), AVX2 the 64-bit build's choice where the processor has it.
enum AdlerKernel : int32_t { ADLER_PORTABLE = 0, ADLER_SSE2 = 1, ADLER_AVX2 = 2 };

// Whether this build has kernel and this processor can run it.
[[nodiscard]] bool adlerKernelRuns(AdlerKernel kernel);

// The checksum of the bytes before and these count bytes, given adler, the
// checksum of the bytes before (1 for none), by the fastest kernel that runs.
[[nodiscard]] uint32_t updateAdler(uint32_t adler, const uint8_t *bytes, int32_t count);

// The same by the given kernel.
// IN: adlerKernelRuns(kernel).
[[nodiscard]] uint32_t updateAdlerBy(AdlerKernel kernel, uint32_t adler, const uint8_t *bytes, int32_t count);

#endif
