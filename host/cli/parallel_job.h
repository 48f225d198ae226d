// parallel_job.h: one input of the tool coded on several threads by the
// parallel driver (parallel/), with the same outcome record as a job through
// the module: the stream is the module's to the byte, handed on in the
// module's pieces (8192 bytes, then one shorter), and a failure is told as the
// module would report it (a refused allocation is ERR_ZIP_COMPRESSION at the
// write or the finish that met it).
#ifndef IMGDEFL_CLI_PARALLEL_JOB_H
#define IMGDEFL_CLI_PARALLEL_JOB_H

#include "host/cli/module_host.h"
#include "parallel/parallel_driver.h"
#include "parallel/worker_pool.h"

// The job over the raster that read supplies, as blocks coded at most threads
// at a time on the pool's threads and this one (threads 1 goes through the
// module instead, as a host drives it). progress, after every write, gets the
// raster bytes taken so far. After a failed read no further piece reaches the
// sink.
JobOutcome runParallelJob(const RasterReader &read, unsigned threads, WorkerPool *pool, const PieceSink &sink,
                          const JobProgress &progress);

// A driver's job told in the outcome's terms, as runParallelJob tells it: its
// byte counts, and a failure as the module would report it (a refused piece as
// sinkFailed). readFailed, when the caller set it, is left as it is.
void tellParallelResult(const ParallelResult &result, JobOutcome *outcome);

// The job through the module with threads 1 (or no pool), else through the
// parallel driver: the same pieces either way.
JobOutcome runCodingJob(const LoadedModule &module, const RasterReader &read, unsigned threads, WorkerPool *pool,
                        const PieceSink &sink, const JobProgress &progress);

#endif
