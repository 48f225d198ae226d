// tsv.h: the benchmark's figures as rows of a tab-separated file, the one
// source of the report's charts and tables (bench/report.py); every writer of
// rows goes through here.
//
// The file: UTF-8, lines starting with `#` are metadata `# key: value`
// (machine, processors, load, compiler, zlib, libdeflate, date, the tools'
// versions, corpus, runs); the first other line is the header, the column
// names below joined by tabs; then one row per figure. Writers append: the
// first writer of a file writes the metadata and the header.
// - kind: `speed` (a codec over a class of the corpus, one thread), `threads`
//   (one input on N threads), `memory` (the peak of one job against its
//   input size), `image` (image writers against other tools).
// - class: photo, synthetic, bilevel, raster total, context, all files,
//   large input (the raster files joined into one input of at least 16 MiB,
//   VorMain's job and the tool's process by processor time); for
//   `threads` the input's label (`raster total`: the raster files joined into
//   one input, in class and name order); for `memory` the file or the made
//   input.
// - codec: engine, VorMain, zlib, libdeflate, igzip, pigz, zstd, parallel, ...
// - param: the level, or another mode; may be empty. For `memory`: `file`
//   (a corpus file's job) or `scaled` (a job made in memory at a chosen size).
// - threads: an integer, 1 for single-threaded codecs.
// - input_bytes, output_bytes: integers; seconds: the time counted (fastest
//   run, summed over a class); mb_per_s = input_bytes / 10^6 / seconds.
// - peak_bytes: the most bytes held from the host runtime at once, or empty.
// - tool: 1 for a command-line tool timed as a process, whose format (gzip,
//   zstd) makes its sizes not comparable byte for byte; else 0.
#ifndef IMGDEFL_BENCH_TSV_H
#define IMGDEFL_BENCH_TSV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

// The columns, in order; the header line is these names joined by tabs.
inline constexpr const char *TSV_COLUMNS[] = {"kind",    "class",        "codec",   "param",
                                              "threads", "input_bytes",  "output_bytes", "seconds",
                                              "mb_per_s", "peak_bytes", "tool"};

struct TsvRow {
    const char *kind;  // speed, threads, memory, image
    std::string klass;
    std::string codec;
    std::string param;
    int threads = 1;
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;
    double seconds = 0;
    int64_t peakBytes = -1;  // below 0: not measured, an empty field
    bool tool = false;
};

// Opens path for appending. When the file is new or empty, first writes the
// metadata lines (`# key: value`, each value on one line) and the header.
// Returns nullptr, having said why on stderr, when the file cannot be opened.
FILE *openTsv(const std::string &path, const std::vector<std::pair<std::string, std::string>> &metadata);
// One row; mb_per_s is computed here from inputBytes and seconds.
void writeTsvRow(FILE *tsv, const TsvRow &row);

// What every writer's metadata starts with: machine, processors, load,
// compiler, zlib, libdeflate and the date in UTC.
std::vector<std::pair<std::string, std::string>> machineMetadata();

#endif
