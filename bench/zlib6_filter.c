/* zlib6_filter.c: zlib level 6 as a plain stdin-to-stdout process, the peer of
 * the command-line host when both are timed as whole processes: reads in
 * pieces of 65535 bytes as the tool does, writes the stream as deflate gives it.
 *
 *   zlib6_filter < INPUT > OUTPUT.zz */
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

static int writeAll(const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(1, bytes, size);
        if (n <= 0) return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(void) {
    static unsigned char in[65535], out[65536];
    z_stream z = {0};
    if (deflateInit(&z, 6) != Z_OK) return 1;
    int flush = Z_NO_FLUSH;
    do {
        const ssize_t got = read(0, in, sizeof in);
        if (got < 0) return 1;
        if (got == 0) flush = Z_FINISH;
        z.next_in = in;
        z.avail_in = (uInt)got;
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            if (deflate(&z, flush) == Z_STREAM_ERROR) return 1;
            if (writeAll(out, sizeof out - z.avail_out) != 0) return 1;
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return 0;
}
