#!/usr/bin/env python3
"""make_seeds.py: writes the seed corpora fuzz/corpus/engine, fuzz/corpus/parallel,
fuzz/corpus/protocol and fuzz/corpus/image, a handful of small inputs each that start the fuzzers on
the paths that matter: the edges of the window and of the output area, every
split of writes and areas, refused pieces, calls back into the filter, refused
allocations and a null instance. The files are committed; run this again only
when the input format of a fuzz target changes (its header comment is the
format), then check that the seed-replay tests still pass.
Inputs that a fuzzer found and that broke a rule are kept beside these, under
names saying what they found; this script does not touch them."""
import os
import random
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(ROOT, "corpus", folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# --- engine_fuzzer ----------------------------------------------------------
# Header: write mode, write size (u16), area mode, area size (u16), seed (u16),
# copies; then the payload.
WRITE_65535, WRITE_FIXED, WRITE_UP_TO, WRITE_ANY = range(4)
AREA_PIECE, AREA_FIXED, AREA_UP_TO, AREA_ANY = range(4)
VARIED = 32


def engine(write_mode, write_size, area_mode, area_size, seed, copies, payload, varied=False):
    # The target reads a size s as 1 + s % modulus; store s - 1.
    return struct.pack("<BHBHHB", write_mode, write_size - 1, area_mode, area_size - 1, seed,
                       (copies - 1) | (VARIED if varied else 0)) + payload


def engine_seeds():
    rng = random.Random(1950)
    noise = bytes(rng.randrange(256) for _ in range(4096))
    # A smooth raster row with a little noise, as a scanned image gives.
    row = bytes((x * 3 // 4 + rng.randrange(3)) & 0xFF for x in range(4000))
    text = b"the quick brown fox jumps over the lazy dog; " * 20
    return {
        # No input at all: the finish answers DS_NEED_INPUT.
        "empty": b"",
        # One byte, areas of one byte: every output byte ends an area.
        "one_byte_areas_of_1": engine(WRITE_65535, 1, AREA_FIXED, 1, 1, 1, b"\x5a"),
        # Writes of one byte into areas of 7: resumption at odd bit positions.
        "text_writes_of_1_areas_of_7": engine(WRITE_FIXED, 1, AREA_FIXED, 7, 1, 1, text),
        # 9 x 3641 = 32769 bytes: one full window, then a final block of 1 byte.
        "full_window_plus_one": engine(WRITE_UP_TO, 5000, AREA_PIECE, 8192, 77, 9, row[:3641]),
        # Random bytes made different in each copy: about 33 KB with no match
        # across copies, so the first block holds one literal per byte.
        "literal_blocks": engine(WRITE_ANY, 1, AREA_UP_TO, 300, 4242, 9, noise[:3700], varied=True),
        # 32 exact copies of a raster row: 128 KB in four blocks of long matches.
        "repeated_rows": engine(WRITE_UP_TO, 20000, AREA_ANY, 1, 99, 32, row),
        # One byte value: matches of 258 at distance 3, one area holds the block.
        "one_value_run": engine(WRITE_65535, 1, AREA_FIXED, 16384, 1, 32, b"\x00" * 2048),
    }


# --- protocol_fuzzer ----------------------------------------------------------
# A program: the filter id pick, then operations (op % 8): 0-2 a message to the
# filter, 3 the same with a null instance, 4 a batch of 65535-byte writes,
# 5 the next filter's behaviour, 6 a call back during a hand-over, 7 the runtime.
START, WRITE, FINISH, SET_TAG, ANNOUNCE, QUERY, HANDLE, DEFINE, ANY = range(9)
# The target picks MESSAGES[pick % 9] and reads high bits when bit 7 of the
# pick is set: 135 + index is the pick with bit 7 for each index.
HIGH_PICK = 135
TAG_COMPRESSION = 0x103
# Indexes into NEXT_STATUSES and DEFAULT_RESULTS of the target.
BARE_MINUS_1, CANCELLED, PACKED, CODE_77, INT_MIN, POSITIVE = range(6)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def message(pick, shape=0, high=None, number=None, wparam=0, count=None, offset=0, tag=None, tag_value=0):
    """The bytes of one message as readMessage takes them."""
    out = bytes([pick + (HIGH_PICK if high is not None else 0)])
    if pick == ANY:
        out += u16(number)
    if high is not None:
        out += u16(high)
    if pick == WRITE:
        full = count is None
        shape |= 0x40 if full else 0
        if offset is None:
            shape |= 0x10  # a null address
        out += bytes([shape])
        if not full:
            out += u16(count)
        if shape & 0x20:
            out += u16(wparam)
        if offset is not None:
            out += u16(offset)
    elif pick == SET_TAG:
        shape |= 1 if tag is None else 0
        out += bytes([shape])
        if tag is not None:
            out += u16(tag)
        if shape & 2:
            out += u16(wparam)
        out += u32(tag_value)
    elif pick == HANDLE:
        out += bytes([shape])
    else:
        out += bytes([shape]) + u32(wparam)
    return out


def send(*args, **kwargs):
    return b"\x00" + message(*args, **kwargs)


def send_null(*args, **kwargs):
    return b"\x03" + message(*args, **kwargs)


def writes(offsets):
    return b"\x04" + bytes([len(offsets) - 1]) + bytes(offsets)


def next_filter(refuse_in=None, status=BARE_MINUS_1, from_there_on=False, present=True, callback=True):
    how = (1 if refuse_in is not None else 0) | (2 if from_there_on else 0)
    how |= (0 if present else 4) | (0 if callback else 8)
    out = b"\x05" + bytes([how])
    if refuse_in is not None:
        out += bytes([refuse_in])
    return out + bytes([status])


def reenter(msg, every_piece=False, at_piece=0, on=True):
    return b"\x06" + bytes([(1 if on else 0) | (2 if every_piece else 0), at_piece]) + msg


def fail_allocation(k, every_from_k=False):
    return b"\x07" + bytes([2 | (4 if every_from_k else 0), k - 1])


def allocations_back():
    return b"\x07\x00"


def default_result(index):
    return b"\x07\x01" + bytes([index])


def job(offsets=(0, 1, 2), extra=b""):
    return send(START) + writes(list(offsets)) + extra + send(FINISH)


def protocol_seeds():
    return {
        # Two good jobs of three full writes each, one after the other.
        "two_jobs": b"\x00" + job() + job((7, 200)),
        # Out of order: write and finish before a start, start twice, finish
        # twice, a write after the finish, a null address, high bits, tags.
        "out_of_order": b"\x00" + send(WRITE, count=100, offset=0) + send(FINISH) + send(START) + send(START)
        + send(WRITE, count=40000, offset=3) + send(WRITE, count=10, offset=None)
        + send(WRITE, shape=0x20, count=0, wparam=1, offset=None) + send(FINISH) + send(FINISH)
        + send(WRITE, count=1, offset=0) + send(START, high=0xABCD) + send(WRITE, high=1, offset=9)
        + send(SET_TAG, tag_value=7) + send(SET_TAG, tag=0x104, tag_value=7) + send(ANNOUNCE)
        + send(ANY, number=0x1234, wparam=0xFFFFFFFF) + send(QUERY) + send(HANDLE) + send(HANDLE, shape=1)
        + send(FINISH, high=0xFFFF),
        # Every message with a null instance.
        "null_instance": b"\x00" + b"".join(send_null(p) for p in (START, FINISH, ANNOUNCE, QUERY, HANDLE, DEFINE))
        + send_null(WRITE, count=10, offset=0) + send_null(WRITE, count=10, offset=None) + send_null(SET_TAG)
        + send_null(SET_TAG, tag=5) + send_null(HANDLE, shape=1) + send_null(ANY, number=0x77),
        # Pieces refused: cancelled during a write, -1 at the finish, a packed
        # status from there on; then no next filter; then a good job again.
        "refused_pieces": b"\x01" + next_filter(1, CANCELLED) + job() + next_filter(0, BARE_MINUS_1)
        + send(START) + send(WRITE, count=32768, offset=0) + send(FINISH) + next_filter(0, PACKED, True) + job()
        + next_filter(present=False, callback=False) + job() + next_filter() + job(),
        # Calls back into the filter while it hands pieces over.
        "calls_back": b"\x02" + reenter(message(WRITE, count=10, offset=0), every_piece=True) + job()
        + reenter(message(START), at_piece=2) + job() + reenter(message(FINISH)) + job()
        + reenter(message(SET_TAG)) + job() + reenter(message(QUERY), on=False) + job((5,)),
        # Refused allocations: the start's own blocks, an engine block, every
        # block from some point on; then a good job.
        "refused_allocations": b"\x00" + fail_allocation(1) + job() + fail_allocation(2) + job()
        + fail_allocation(4) + job() + fail_allocation(9, True) + job() + allocations_back() + job(),
        # Other default-handler results, and a job under each.
        "default_results": b"\x03" + default_result(0) + job((1,)) + default_result(3) + job((2,))
        + default_result(4) + send(ANNOUNCE),
    }


# --- parallel_fuzzer --------------------------------------------------------
# Header: threads, blocks in flight, area limit (u16), write mode, write size
# (u16), seed (u16), allocation to refuse, copies (and flags), copies a stream;
# then the payload.
def parallel(threads, ring, area, write_mode, write_size, seed, refuse, copies, payload, varied=False,
             stream_copies=0):
    return struct.pack("<BBHBHHBBB", threads - 1, ring, area, write_mode, write_size - 1, seed, refuse,
                       (copies - 1) | (64 if varied else 0) | (128 if stream_copies else 0),
                       max(stream_copies - 1, 0)) + payload


def parallel_seeds():
    rng = random.Random(1951)
    noise = bytes(rng.randrange(256) for _ in range(4096))
    row = bytes((x * 3 // 4 + rng.randrange(3)) & 0xFF for x in range(4000))
    return {
        # No input: the job fails as empty and sends nothing.
        "empty": bytes(12),
        # One byte on three threads, areas of one byte.
        "one_byte_areas_of_1": parallel(3, 0, 1, WRITE_65535, 1, 1, 0, 1, b"\x5a"),
        # Nine blocks of a raster row on four threads, a ring of two, areas of 2.
        "rows_ring_of_2_areas_of_2": parallel(4, 2, 2, WRITE_UP_TO, 20000, 5, 0, 64, row[:4700]),
        # Blocks of literals (copies made different), writes of any size.
        "literal_blocks_writes_of_any_size": parallel(6, 0, 0, WRITE_ANY, 1, 77, 0, 18, noise[:3700], varied=True),
        # A full block and one byte more, written a byte at a time, one thread.
        "block_plus_one_writes_of_1": parallel(1, 0, 7, WRITE_FIXED, 1, 1, 0, 9, row[:3641]),
        # Refused allocations: a block's working storage, a coder, the splice.
        "refused_early": parallel(2, 0, 0, WRITE_65535, 1, 1, 3, 24, row[:4000]),
        "refused_late": parallel(5, 3, 300, WRITE_UP_TO, 9000, 9, 40, 40, row[:4000]),
        # Streams of several copies each (a TIFF's strips): of under a block,
        # of a block and a byte with a shorter last one, of one byte each; and
        # a refusal among streams.
        "streams_of_rows": parallel(4, 0, 0, WRITE_UP_TO, 7000, 3, 0, 12, row[:2900], varied=True, stream_copies=1),
        "streams_of_a_block_and_a_byte": parallel(3, 2, 5, WRITE_ANY, 1, 21, 0, 26, row[:3641], varied=True,
                                                  stream_copies=9),
        "streams_of_one_byte": parallel(2, 0, 1, WRITE_65535, 1, 1, 0, 7, b"\x00", varied=True, stream_copies=1),
        "streams_refused": parallel(6, 4, 0, WRITE_UP_TO, 3000, 8, 30, 20, row[:3000], varied=True,
                                    stream_copies=3),
    }


# --- image_fuzzer ------------------------------------------------------------
# Byte 0: bit 0 set, the image arrives as a pipe; then the file. Seeds: the
# images of the tool's tests made with netpbm's converters (netpbm is among
# test.sh's packages), and the hostile files of the tool's tests: headers that
# declare gigabytes, header text meant for a terminal, content libpng and
# libtiff only warn about.
import subprocess
import zlib


def png_chunk(kind, data, length=None):
    length = len(data) if length is None else length
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_start(width, height, depth, colour, interlace):
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def png_file(width, height, depth, colour, chunks, rows, interlace=0):
    out = png_start(width, height, depth, colour, interlace)
    for kind, data in chunks:
        out += png_chunk(kind, data)
    return out + png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b"")


def tiff_file(entries, next_directory=0, data=b""):
    """Little-endian, one directory at 8; entries (tag, type, count, value) with the value inline."""
    out = b"II*\0" + struct.pack("<IH", 8, len(entries))
    for tag, kind, count, value in sorted(entries):
        out += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 and value <= 0xFFFF else struct.pack("<I", value))
    return out + struct.pack("<I", next_directory) + data


def grey_tiff(width, height, strip_bytes, strip_at):
    return [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
            (273, 4, 1, strip_at), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, strip_bytes)]


def image_seeds():
    rng = random.Random(19)

    def noise(n):
        return bytes(rng.randrange(256) for _ in range(n))

    def convert(command, data):
        return subprocess.run(["sh", "-c", command], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              check=True).stdout

    p4 = b"P4\n13 5\n" + noise(10)
    p5 = b"P5\n# a comment\n9 7\n255\n" + noise(63)
    p6_16 = b"P6 5 4 65535\n" + noise(120)
    p5_low = b"P5 6 3 15\n" + bytes(rng.randrange(16) for _ in range(18))
    pam = b"P7\nWIDTH 4\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + noise(48)
    ppm = b"P6 7 6 255\n" + noise(126)
    seeds = {
        "p4.pbm": (0, p4), "p5.pgm": (0, p5), "p6_16.ppm": (1, p6_16), "p5_maxval15.pgm": (0, p5_low),
        "p7_rgba.pam": (1, pam), "p6_trailing.ppm": (0, b"P6 2 2 255\n" + noise(12) + b"P6 1 1 255\n" + noise(3)),
        "grey.png": (0, convert("pnmtopng", p5)), "rgb_interlaced.png": (0, convert("pnmtopng -interlace", ppm)),
        "rgb16.png": (1, convert("pnmtopng", p6_16)), "bilevel.png": (0, convert("pnmtopng", p4)),
        "grey4.png": (0, convert("pnmtopng", p5_low)), "palette.png": (0, convert("pnmquant 4 | pnmtopng", ppm)),
        "rgba.png": (0, convert("pamtopng", pam)), "grey.tif": (0, convert("pamtotiff -flate", p5)),
        "rgb.tif": (1, convert("pamtotiff", ppm)), "rgb16_lzw.tif": (0, convert("pamtotiff -lzw", p6_16)),
        "bilevel_g4.tif": (0, convert("pamtotiff -g4", p4)), "miniswhite.tif": (0, convert("pamtotiff -miniswhite", p5)),
    }
    some_data = zlib.compress(bytes(100))[:12]
    interlaced = png_start(24000, 24000, 16, 2, 1) + png_chunk(b"IDAT", some_data) + png_chunk(b"IEND", b"")
    big_chunk = png_start(16, 16, 8, 0, 0) + struct.pack(">I", 0x7FFFFFFF) + b"tEXtComment\0abcdefg"
    loop = tiff_file(grey_tiff(2, 1, 2, 122), 8, b"\x10\x20")
    extra = [(256, 4, 1, 2), (257, 4, 1, 1), (258, 3, 2, 8 | 8 << 16), (259, 3, 1, 1), (262, 3, 1, 1),
             (273, 4, 1, 134), (277, 3, 1, 2), (278, 4, 1, 1), (279, 4, 1, 4), (338, 3, 1, 0)]
    seeds.update({
        "hostile_interlaced24000.png": (0, interlaced),
        "hostile_bigchunk.png": (0, big_chunk),
        "hostile_wide.tif": (0, tiff_file(grey_tiff(1 << 30, 1, 1 << 30, 200))),
        "hostile_loop.tif": (0, loop),
        "hostile_extra0.tif": (0, tiff_file(extra, 0, b"\x01\x02\x03\x04")),
        "hostile_palette_beyond.png": (0, png_file(4, 1, 8, 3, [(b"PLTE", bytes([255, 0, 0, 0, 255, 0]))], b"\0\0\1\5\7")),
        "hostile_trnsalpha.png": (0, png_file(2, 1, 8, 4, [(b"tRNS", b"\0\0")], b"\0" + bytes(4))),
        "hostile_toomuch.png": (0, png_file(4, 1, 8, 0, [], bytes(20))),
        "hostile_esc.pam": (0, b"P7\nWIDTH \x1b]0;owned\x07\x1b[2J\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\0"),
        "hostile_nul.pam": (0, b"P7\nWIDTH 1\0and more\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\0"),
        "hostile_widerow_pipe.pgm": (1, b"P5\n1200000000 1\n255\n" + bytes(1000)),
    })
    return {name: bytes([mode]) + data for name, (mode, data) in seeds.items()}


def main():
    for name, data in engine_seeds().items():
        write("engine", name, data)
    for name, data in parallel_seeds().items():
        write("parallel", name, data)
    for name, data in protocol_seeds().items():
        write("protocol", name, data)
    for name, data in image_seeds().items():
        write("image", name, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
