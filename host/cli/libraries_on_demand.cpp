// libraries_on_demand.cpp: zlib, libpng and libtiff, loaded when the tool
// first calls one of their functions. Linked at build time, the image
// libraries and everything libtiff brings (the JPEG, WebP, Zstandard, LZMA,
// JBIG and LERC coders and a second C++ library) were mapped and relocated in
// every process, a few times the cost of a whole small job, though only image
// inputs and the --verify of an image file use them: the tool writes its PNG
// and TIFF files itself. zlib, which only decoding (-d, -t, -l, --verify) and
// the PNG writer's checksums use, cost a plain stream's process a tenth of a
// millisecond more, as much as any shared library the loader maps. Each
// function the tool calls is defined here under its own name and forwards to
// the library's, found with dlsym on first use; the callers keep the
// libraries' headers and calls unchanged. A function not defined here is an
// undefined reference at link time: add it below. The libraries are found by
// their sonames as the loader found them when they were linked: the program's
// own search path ($ORIGIN), then the system's. When a library cannot be
// loaded, the tool says which and stops, as the loader did before, removing
// its temporary outputs first: the first call may come from any job's thread.
#include <dlfcn.h>
#include <limits.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

// Hidden: the definitions must not be exported from the program, or the
// libraries' calls to their own functions could bind to these.
#include "host/cli/files/output_file.h"

#pragma GCC visibility push(hidden)
#include <png.h>
#include <tiffio.h>
#include <zlib.h>
#pragma GCC visibility pop

namespace {

[[noreturn]] void cannotLoad(const char *what) {
    const char *reason = dlerror();
    fprintf(stderr, "imgdefl: cannot load %s%s%s\n", what, reason != nullptr ? ": " : "",
            reason != nullptr ? reason : "");
    exitRemovingTemporaries(1);
}

void *openLibrary(const char *soname) {
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) cannotLoad(soname);
    return library;
}

void *pngLibrary() {
    static void *const library = openLibrary(IMGDEFL_PNG_SONAME);
    return library;
}

void *tiffLibrary() {
    static void *const library = openLibrary(IMGDEFL_TIFF_SONAME);
    return library;
}

void *zlibLibrary() {
    static void *const library = openLibrary(IMGDEFL_ZLIB_SONAME);
    return library;
}

template <typename Function> Function resolve(void *library, const char *name) {
    dlerror();
    void *address = dlsym(library, name);
    if (address == nullptr) cannotLoad(name);
    return reinterpret_cast<Function>(address);
}

}  // namespace

// The library's function NAME, found once.
#define PNG_FUNCTION_OF(name) \
    static const auto real = resolve<decltype(&name)>(pngLibrary(), #name)
#define TIFF_FUNCTION_OF(name) \
    static const auto real = resolve<decltype(&name)>(tiffLibrary(), #name)
#define ZLIB_FUNCTION_OF(name) \
    static const auto real = resolve<decltype(&name)>(zlibLibrary(), #name)

uLong crc32(uLong crc, const Bytef *bytes, uInt count) {
    ZLIB_FUNCTION_OF(crc32);
    return real(crc, bytes, count);
}

int inflateInit_(z_streamp stream, const char *version, int streamSize) {
    ZLIB_FUNCTION_OF(inflateInit_);
    return real(stream, version, streamSize);
}

int inflate(z_streamp stream, int flush) {
    ZLIB_FUNCTION_OF(inflate);
    return real(stream, flush);
}

int inflateReset(z_streamp stream) {
    ZLIB_FUNCTION_OF(inflateReset);
    return real(stream);
}

int inflateEnd(z_streamp stream) {
    ZLIB_FUNCTION_OF(inflateEnd);
    return real(stream);
}

const char *zError(int code) {
    ZLIB_FUNCTION_OF(zError);
    return real(code);
}

png_infop png_create_info_struct(png_const_structrp png) {
    PNG_FUNCTION_OF(png_create_info_struct);
    return real(png);
}

png_structp png_create_read_struct(png_const_charp version, png_voidp errorPointer, png_error_ptr onError,
                                   png_error_ptr onWarning) {
    PNG_FUNCTION_OF(png_create_read_struct);
    return real(version, errorPointer, onError, onWarning);
}

void png_destroy_read_struct(png_structpp png, png_infopp info, png_infopp endInfo) {
    PNG_FUNCTION_OF(png_destroy_read_struct);
    real(png, info, endInfo);
}

void png_error(png_const_structrp png, png_const_charp message) {
    PNG_FUNCTION_OF(png_error);
    real(png, message);
    __builtin_unreachable();
}

void png_longjmp(png_const_structrp png, int value) {
    PNG_FUNCTION_OF(png_longjmp);
    real(png, value);
    __builtin_unreachable();
}

jmp_buf *png_set_longjmp_fn(png_structrp png, png_longjmp_ptr jump, size_t size) {
    PNG_FUNCTION_OF(png_set_longjmp_fn);
    return real(png, jump, size);
}

png_uint_32 png_get_IHDR(png_const_structrp png, png_const_inforp info, png_uint_32 *width, png_uint_32 *height,
                         int *bitDepth, int *colorType, int *interlace, int *compression, int *filter) {
    PNG_FUNCTION_OF(png_get_IHDR);
    return real(png, info, width, height, bitDepth, colorType, interlace, compression, filter);
}

png_byte png_get_bit_depth(png_const_structrp png, png_const_inforp info) {
    PNG_FUNCTION_OF(png_get_bit_depth);
    return real(png, info);
}

png_byte png_get_channels(png_const_structrp png, png_const_inforp info) {
    PNG_FUNCTION_OF(png_get_channels);
    return real(png, info);
}

png_voidp png_get_error_ptr(png_const_structrp png) {
    PNG_FUNCTION_OF(png_get_error_ptr);
    return real(png);
}

png_voidp png_get_io_ptr(png_const_structrp png) {
    PNG_FUNCTION_OF(png_get_io_ptr);
    return real(png);
}

size_t png_get_rowbytes(png_const_structrp png, png_const_inforp info) {
    PNG_FUNCTION_OF(png_get_rowbytes);
    return real(png, info);
}

png_uint_32 png_get_valid(png_const_structrp png, png_const_inforp info, png_uint_32 flag) {
    PNG_FUNCTION_OF(png_get_valid);
    return real(png, info, flag);
}

void png_read_end(png_structrp png, png_inforp info) {
    PNG_FUNCTION_OF(png_read_end);
    real(png, info);
}

void png_read_info(png_structrp png, png_inforp info) {
    PNG_FUNCTION_OF(png_read_info);
    real(png, info);
}

void png_read_row(png_structrp png, png_bytep row, png_bytep displayRow) {
    PNG_FUNCTION_OF(png_read_row);
    real(png, row, displayRow);
}

void png_read_update_info(png_structrp png, png_inforp info) {
    PNG_FUNCTION_OF(png_read_update_info);
    real(png, info);
}

void png_set_expand_gray_1_2_4_to_8(png_structrp png) {
    PNG_FUNCTION_OF(png_set_expand_gray_1_2_4_to_8);
    real(png);
}

int png_set_interlace_handling(png_structrp png) {
    PNG_FUNCTION_OF(png_set_interlace_handling);
    return real(png);
}

void png_set_palette_to_rgb(png_structrp png) {
    PNG_FUNCTION_OF(png_set_palette_to_rgb);
    real(png);
}

void png_set_tRNS_to_alpha(png_structrp png) {
    PNG_FUNCTION_OF(png_set_tRNS_to_alpha);
    real(png);
}

png_uint_32 png_get_PLTE(png_const_structrp png, png_inforp info, png_colorp *palette, int *count) {
    PNG_FUNCTION_OF(png_get_PLTE);
    return real(png, info, palette, count);
}

png_uint_32 png_get_tRNS(png_const_structrp png, png_inforp info, png_bytep *alpha, int *count,
                         png_color_16p *colour) {
    PNG_FUNCTION_OF(png_get_tRNS);
    return real(png, info, alpha, count, colour);
}

void png_set_packing(png_structrp png) {
    PNG_FUNCTION_OF(png_set_packing);
    real(png);
}

void png_set_chunk_malloc_max(png_structrp png, png_alloc_size_t largest) {
    PNG_FUNCTION_OF(png_set_chunk_malloc_max);
    real(png, largest);
}

void png_set_read_fn(png_structrp png, png_voidp io, png_rw_ptr read) {
    PNG_FUNCTION_OF(png_set_read_fn);
    real(png, io, read);
}

TIFF *TIFFClientOpenExt(const char *name, const char *mode, thandle_t handle, TIFFReadWriteProc read,
                        TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                        TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions *options) {
    TIFF_FUNCTION_OF(TIFFClientOpenExt);
    return real(name, mode, handle, read, write, seek, close, size, map, unmap, options);
}

TIFFOpenOptions *TIFFOpenOptionsAlloc(void) {
    TIFF_FUNCTION_OF(TIFFOpenOptionsAlloc);
    return real();
}

void TIFFOpenOptionsFree(TIFFOpenOptions *options) {
    TIFF_FUNCTION_OF(TIFFOpenOptionsFree);
    real(options);
}

void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions *options, tmsize_t largest) {
    TIFF_FUNCTION_OF(TIFFOpenOptionsSetMaxSingleMemAlloc);
    real(options, largest);
}

void TIFFClose(TIFF *tiff) {
    TIFF_FUNCTION_OF(TIFFClose);
    real(tiff);
}

// The two with a variable argument list forward to the forms that take a
// va_list, which is what the libraries' own variadic forms do.
int TIFFGetField(TIFF *tiff, uint32_t tag, ...) {
    TIFF_FUNCTION_OF(TIFFVGetField);
    va_list arguments;
    va_start(arguments, tag);
    const int result = real(tiff, tag, arguments);
    va_end(arguments);
    return result;
}

int TIFFGetFieldDefaulted(TIFF *tiff, uint32_t tag, ...) {
    TIFF_FUNCTION_OF(TIFFVGetFieldDefaulted);
    va_list arguments;
    va_start(arguments, tag);
    const int result = real(tiff, tag, arguments);
    va_end(arguments);
    return result;
}

int TIFFIsCODECConfigured(uint16_t scheme) {
    TIFF_FUNCTION_OF(TIFFIsCODECConfigured);
    return real(scheme);
}

int TIFFIsTiled(TIFF *tiff) {
    TIFF_FUNCTION_OF(TIFFIsTiled);
    return real(tiff);
}

tdir_t TIFFNumberOfDirectories(TIFF *tiff) {
    TIFF_FUNCTION_OF(TIFFNumberOfDirectories);
    return real(tiff);
}

int TIFFReadScanline(TIFF *tiff, void *buffer, uint32_t row, uint16_t sample) {
    TIFF_FUNCTION_OF(TIFFReadScanline);
    return real(tiff, buffer, row, sample);
}

uint64_t TIFFScanlineSize64(TIFF *tiff) {
    TIFF_FUNCTION_OF(TIFFScanlineSize64);
    return real(tiff);
}

TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
    TIFF_FUNCTION_OF(TIFFSetErrorHandler);
    return real(handler);
}

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
    TIFF_FUNCTION_OF(TIFFSetWarningHandler);
    return real(handler);
}
