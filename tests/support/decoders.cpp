// decoders.cpp: zlib's and libdeflate's decoders over whole streams.
#include "tests/support/decoders.h"

#include <libdeflate.h>
#include <zlib.h>

bool inflateWithZlib(const Bytes &stream, Bytes *out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out->clear();
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = uInt(stream.size());
    uint8_t chunk[65536];
    int result;
    // A truncated stream cannot loop here for ever: once the input is used up and nothing more
    // comes out, inflate returns Z_BUF_ERROR, which ends the loop as any error does.
    do {
        z.next_out = chunk;
        z.avail_out = sizeof(chunk);
        result = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
    } while (result == Z_OK);
    // Z_STREAM_END alone would accept bytes after the checksum trailer; zlib leaves those in
    // avail_in.
    const bool ok = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ok;
}

bool inflateWithLibdeflate(const Bytes &stream, size_t expectedSize, Bytes *out) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (d == nullptr) return false;
    out->assign(expectedSize, 0);
    size_t actualIn = 0, actualOut = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out->data(),
                                                              out->size(), &actualIn, &actualOut);
    libdeflate_free_decompressor(d);
    out->resize(actualOut);
    // Given a place for actualOut, libdeflate reports success even when the stream decodes to
    // fewer bytes than the buffer holds, so the sizes are compared here.
    return r == LIBDEFLATE_SUCCESS && actualIn == stream.size() && actualOut == expectedSize;
}
