// output_file.h: how the command-line host writes a compressed file without
// ever leaving a partial one behind. The stream goes to a temporary file in the
// target's folder, which takes the target's name by rename only once the job
// has succeeded (and, with --verify, decoded back to its input). Every live
// temporary file is registered; SIGINT, SIGTERM and SIGHUP remove them all
// before the process ends with the signal.
#ifndef IMGDEFL_CLI_OUTPUT_FILE_H
#define IMGDEFL_CLI_OUTPUT_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Blocks the interrupting signals in the calling thread and starts the thread
// that takes them. Call once, before any other thread starts, so that every
// thread inherits the mask and only the cleanup thread sees the signals.
void installInterruptCleanup();

struct OutputFile {
    std::string target;        // the name the output takes on success
    std::string tempPath;      // the temporary file while the job runs; empty once gone
    int fd = -1;
    std::vector<uint8_t> buffer;  // pieces gathered into larger writes
    int writeErrno = 0;           // first write failure; later writes are dropped
};

// Creates the temporary file beside target with permission bits mode (the umask
// applies only when the mode is not the input's).
bool createOutput(const std::string &target, mode_t mode, OutputFile *out, std::string *error);
// Buffers bytes; false once a write to the file has failed.
bool writeOutput(OutputFile *out, const uint8_t *bytes, size_t count);
// Flushes and closes the file; the temporary file stays until commit or discard.
bool closeOutput(OutputFile *out, std::string *error);
// Gives the temporary file the target's name. Without replace an output that
// appeared meanwhile is not replaced and the call fails.
bool commitOutput(OutputFile *out, bool replace, std::string *error);
// Closes and removes the temporary file, if any.
void discardOutput(OutputFile *out);

#endif
