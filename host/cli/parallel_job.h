// parallel_job.h: one input of the tool coded on several threads by the
// parallel driver (parallel/), with the same outcome record as a job through
// the module: the stream is the module's to the byte, and a failure is told
// as the module would report it (a refused allocation is ERR_ZIP_COMPRESSION
// at the write or the finish that met it).
#ifndef IMGDEFL_CLI_PARALLEL_JOB_H
#define IMGDEFL_CLI_PARALLEL_JOB_H

#include "host/cli/module_host.h"

// The job over the raster that read supplies, on threads coding threads (one
// thread goes through the module instead, as a host drives it). The sink gets
// the stream in pieces of any size, not the module's 8192 bytes; progress,
// after every write, the raster bytes taken so far. After a failed read no
// further piece reaches the sink.
JobOutcome runParallelJob(const RasterReader &read, unsigned threads, const PieceSink &sink,
                          const JobProgress &progress);

#endif
