// task.h: one input of the command-line host, start to end, and the workers
// that run the inputs of a run. A task opens its input, opens its output (a
// temporary file, a special target, or its turn on standard output), streams
// the raster through a job into a TaskSink, and commits the output. Another
// way of making the stream (a driver of its own, a wrapper that frames the
// pieces) takes the same RasterSource and feeds the same TaskSink.
#ifndef IMGDEFL_CLI_TASK_H
#define IMGDEFL_CLI_TASK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/cli/image/image_file.h"
#include "host/cli/files/input.h"
#include "host/cli/module_host.h"
#include "host/cli/files/output_file.h"
#include "host/cli/files/stdout_order.h"
#include "host/cli/decode/verify.h"
#include "parallel/worker_pool.h"

// What the command line asks of every task.
struct TaskSettings {
    bool force = false;         // replace outputs, follow input links, write to a terminal
    bool quiet = false;         // no warnings, no progress line
    bool verbose = false;       // a line per input
    bool pnm = false;           // the inputs are netpbm images
    bool verify = false;        // decode each stream while it is written
    bool removeInputs = false;  // --rm: a named input goes once its stream is committed, verified and on disk
    bool showProgress = false;  // a progress line for large inputs (one job at a time, on a terminal)
    mode_t newFileMode = 0644;  // for outputs of standard input: 0666 less the umask
    unsigned threads = 1;       // blocks coded at a time per input of a bare stream: above 1, the parallel driver
    ImageFileSettings image;    // --png, --tiff: an image file in place of a bare stream
};

// One input and where its stream goes.
struct Task {
    std::string input;      // a path, or "-" for standard input
    bool toStdout = false;
    std::string target;     // the output file when not toStdout
    bool targetDerived = false;  // target is the input's name with a suffix, not -o's
    size_t stdoutTurn = 0;  // place among the tasks that write to standard output
};

struct Run {
    const LoadedModule *module = nullptr;
    // The tool's one pool of worker threads: the inputs at a time beyond the
    // first, and the blocks and strips that their jobs hand out. Null: one
    // thread does everything.
    WorkerPool *pool = nullptr;
    TaskSettings settings;
    std::vector<Task> tasks;
    StdoutOrder stdoutOrder;
    std::mutex messageLock;  // one message line at a time on standard error
    std::atomic<size_t> nextTask{0};
    std::atomic<bool> anyFailed{false};  // exit status 1
    std::atomic<bool> anyWarned{false};  // exit status 2, unless one failed
    // Test control: the k-th task to reach the finish of its output (counted
    // over the run, from 1; 0: none) meets std::bad_alloc there, as a task
    // that runs out of memory in the tool would.
    uint64_t outOfMemoryAtFinish = 0;
    std::atomic<uint64_t> finishesReached{0};
};

// Where the compressed pieces of one task go: the verifier first, as it checks
// the zlib stream itself, then the destination, the output file or the
// task's turn on standard output.
struct TaskSink {
    OutputFile *file = nullptr;
    StdoutSlot *stdoutSlot = nullptr;
    StreamVerifier *verifier = nullptr;
    std::string failure;  // why the sink refused a piece
};
// A PieceSink's work: false when the piece could not be stored (sink->failure).
bool sinkPiece(TaskSink *sink, const uint8_t *bytes, size_t count);

// One line on standard error, whole.
void message(Run *run, const std::string &text);

// Runs every task, `workers` at a time: the calling thread and workers - 1
// tasks of the run's pool (as many as it has threads for).
void runTasks(Run *run, unsigned workers);

// The threads of the run's pool that its work can keep busy from its start,
// to be started ahead of it: one for each input at a time beyond the first,
// and up to coders (0: -T 1) for the inputs' blocks, no more than the inputs
// have blocks as far as their sizes tell (an input of unknown size, standard
// input or a pipe, may use them all). The raster of an image file is taken
// as long as the file, a compressed one's as too short: threads the work
// needs beyond these start as it comes.
unsigned threadsAhead(const std::vector<Task> &tasks, unsigned workers, unsigned coders);

#endif
