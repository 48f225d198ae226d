// tools.h: the compressors a user runs as commands (igzip, pigz, zstd), timed
// as whole processes on the same files as the library codecs, start-up
// included. Their formats are gzip and zstd, not zlib, so their sizes carry a
// few framing bytes more or less and are not comparable byte for byte.
#ifndef IMGDEFL_BENCH_TOOLS_H
#define IMGDEFL_BENCH_TOOLS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "bench/codecs.h"

// Whether PROGRAM is an executable file in one of the folders of PATH.
bool toolInstalled(const std::string &program);
// The first line the program prints for --version, or "" when it prints none
// or something that is not text.
std::string toolVersion(const std::string &program);

// A folder of its own for the tools' outputs, removed at the end of the run.
class ToolRunner {
public:
    ToolRunner();
    ~ToolRunner();
    ToolRunner(const ToolRunner &) = delete;
    ToolRunner &operator=(const ToolRunner &) = delete;

    // Runs argv (argv[0] found on PATH) with stdin from inputPath and stdout
    // into this runner's output file; returns the wall-clock seconds from fork
    // to the end of the process. Fails loudly unless the process exits with 0.
    double run(const std::vector<std::string> &argv, const std::string &inputPath, size_t *outputBytes);
    // The processor time (user and system) of the last run's process, which a
    // fork of this large process does not inflate.
    double cpuSeconds() const { return cpuSeconds_; }
    // The output file of the last run, and its contents.
    const std::string &outputPath() const { return output_; }
    Bytes output() const;
    // A file in this runner's folder holding data (for an input made in memory).
    std::string writeFile(const std::string &name, const Bytes &data) const;
    // Runs argv on the last output and returns what it wrote (for a tool's own
    // decoder); fails loudly on a non-zero exit.
    Bytes decodeLast(const std::vector<std::string> &argv);

private:
    std::string dir_, output_, decoded_;
    double cpuSeconds_ = 0;
};

// zlib's inflate of a whole gzip member; fails loudly unless it gives back
// exactly the expected bytes with nothing left over.
void checkGunzips(const Bytes &stream, const Bytes &expected, const std::string &what);

#endif
