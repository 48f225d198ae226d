// output_file.h: how the command-line host writes a compressed file without
// ever leaving a partial one behind, and without harming a file it did not
// make. A stream for a regular file goes to a temporary file in the target's
// folder, which takes the target's name by rename only once the job has
// succeeded (and, with --verify, decoded back to its input). A target that
// exists and is no regular file (a device, a FIFO, a socket, a link to one,
// /dev/stdout) is opened and written into when the person named it (-o) or
// asked for it (-f): it is never renamed over nor removed. A name the tool
// made itself that is already taken, in any form, is left alone without -f:
// a FIFO there is never opened. A file or a link that another user made in a
// sticky folder (/tmp) is never opened for writing at all, whatever the
// options: it is how another user would lay a trap for the caller's data. Every live temporary file is registered; SIGINT, SIGTERM and SIGHUP
// remove them all before the process ends with the signal.
#ifndef IMGDEFL_CLI_OUTPUT_FILE_H
#define IMGDEFL_CLI_OUTPUT_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host/cli/files/input.h"

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file the tool opens later can take one of their numbers; reading or writing
// the stream still fails with EBADF, as it did closed. Call first.
void openStandardDescriptors();

// SIGPIPE and SIGXFSZ are ignored: a closed pipe on standard output is met as
// EPIPE (see exitBySignal), an output beyond the file size limit (ulimit -f)
// is a write error to report, not a death that would leave a temporary file
// behind. With temporaries (a run that may make a temporary output), blocks
// the interrupting signals (SIGINT, SIGTERM, SIGHUP) whose inherited
// disposition is not SIG_IGN (a signal that the parent ignores, as nohup does,
// stays ignored) in the calling thread, and starts the thread that takes them.
// A run whose every stream goes to standard output makes no temporary output:
// the interrupting signals stay as they came and end it as they would, with
// nothing to remove, and it spends no thread on them, a cost each process of
// a batch of small inputs would pay. Call once, before any other thread
// starts, so that every thread inherits the mask and only the cleanup thread
// sees the signals. False (with *error) when that thread cannot start; the
// signals then stay as they were inherited.
bool installSignalHandling(bool temporaries, std::string *error);

// Removes every temporary output and ends the process as signal would end it:
// for a closed pipe on standard output, where the tool stops at once and
// quietly. A parent that ignores SIGPIPE asks for write errors instead of the
// signal's death: then the process exits with status 1.
[[noreturn]] void exitBySignal(int signal);

// Removes every temporary output and exits with status, for a failure that
// ends the whole process from whichever thread meets it (an image library
// that cannot be loaded, under an address-space limit say), so that no
// temporary file outlives it.
[[noreturn]] void exitRemovingTemporaries(int status);

// Gathers pieces into larger writes to one descriptor.
struct FdWriter {
    int fd = -1;
    std::vector<uint8_t> buffer;  // at most WRITE_GATHER bytes
    int writeErrno = 0;           // first write failure; later writes are dropped
};
// Gathering size: a few pieces per system call, and little to hold.
constexpr size_t WRITE_GATHER = 1 << 16;
// Buffers bytes; false once a write has failed.
bool fdWrite(FdWriter *writer, const uint8_t *bytes, size_t count);
// Writes what is gathered; false once a write has failed.
bool fdFlush(FdWriter *writer);

struct OutputFile {
    std::string target;    // the name the output takes on success
    std::string tempPath;  // the temporary file while the job runs; empty once gone
    bool inPlace = false;  // a special target written into, with no temporary file
    bool taken = false;    // commit found the target made meanwhile: a skip, as at the open
    // --rm: the data reach the disk before the file takes the target's name,
    // and the rename before the call returns, so that removing the input
    // afterwards cannot lose both to a crash.
    bool durable = false;
    FdWriter writer;
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();  // discards what is not committed
};

// What an output needs to know of its input.
struct OutputRequest {
    std::string target;
    const struct stat *input = nullptr;  // the open input, to refuse writing over it
    mode_t mode = 0644;                  // the new file's permission bits
    bool force = false;                  // replace an existing regular file
    bool derived = false;                // the tool made the name (FILE.zz, FILE.png, -d's FILE), not -o
};

// Opens the output: a temporary file beside the target, or the special target
// itself. SKIPPED when something exists there and force is not given (for a
// name given with -o: when a regular file exists there); FAILED for a target
// laid by another user in a sticky folder.
Opened openOutput(const OutputRequest &request, OutputFile *out, std::string *error);
// Buffers bytes; false once a write to the file has failed.
bool writeOutput(OutputFile *out, const uint8_t *bytes, size_t count);
// Flushes the file; then, for a temporary file made from a named input, gives
// it that input's owner and group (as root), mode and times. The file stays
// open until commit or discard.
bool closeOutput(OutputFile *out, const struct stat *keep, std::string *error);
// Gives the temporary file the target's name (nothing to do in place). Without
// replace an output that appeared meanwhile is not replaced and the call fails
// with out->taken set: the same skip as an output that existed at the open
// (another job of the run may have made it, as -j 2 a a does).
bool commitOutput(OutputFile *out, bool replace, std::string *error);
// Closes and removes the temporary file, if any.
void discardOutput(OutputFile *out);

// The temporary name for target: "." + name + "." + six random characters in
// the target's folder, with the name cut so that the whole fits in nameMax
// bytes, as the target's own name does.
std::string temporaryPattern(const std::string &target, long nameMax);

#endif
