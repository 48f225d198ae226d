// main.cpp: imgdefl, the command-line host. It compresses files through the
// filter module exactly as a host imaging toolkit would drive it, one job and
// one zlib stream per input, with the command-line habits of gzip and zstd:
// FILE becomes FILE.zz beside it, the input is kept, standard input goes to
// standard output, an existing output is replaced only with -f. This file
// reads the command line and starts the run; task.cpp does each input.
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "host/cli/decode/decompress.h"
#include "host/cli/files/folder_walk.h"
#include "host/cli/module_host.h"
#include "host/cli/files/output_file.h"
#include "host/cli/files/suffix.h"
#include "host/cli/task.h"
#include "host/cli/terminal_text.h"
#include "host/runtime/runtime_control.h"
#include "parallel/worker_pool.h"
#include "resources/version.h"

namespace {

struct Options {
    TaskSettings settings;
    bool toStdout = false;
    bool hasOutput = false;
    bool wantVersion = false;
    bool decompress = false;  // -d
    bool test = false;        // -t
    bool list = false;        // -l
    bool recursive = false;   // -r
    std::string output;
    std::string suffix = DEFAULT_SUFFIX;  // -S
    bool suffixGiven = false;
    std::string modulePath;
    unsigned jobs = 1;
    unsigned threads = 1;  // -T: coding threads, shared by the inputs at a time
    const char *pngOption = nullptr;   // an option of --png given (its name), or null
    const char *tiffOption = nullptr;  // an option of --tiff given (its name), or null
    std::vector<std::string> inputs;
};

// --- the option table ---------------------------------------------------------
// An option is a row here and a case in applyOption; the parser and the help
// text read the rows.

enum class OptionId {
    DECOMPRESS, TEST, LIST, STDOUT, OUTPUT, SUFFIX, RECURSIVE, FORCE, REMOVE, KEEP, PNM, VERIFY, PNG, PNG_FILTER, TIFF,
    TIFF_PREDICTOR, STRIP_ROWS, MEMORY_LIMIT, THREADS, JOBS,
    MODULE, QUIET, VERBOSE, HELP, VERSION
};

struct OptionSpec {
    char shortName;        // 0: none
    const char *longName;  // without the leading --
    const char *argument;  // the argument's name in the help, or null: takes none
    OptionId id;
    const char *help;      // lines after the first start with \n
};

constexpr OptionSpec OPTION_TABLE[] = {
    {'d', "decompress", nullptr, OptionId::DECOMPRESS, "decode each FILE.zz into FILE (several streams one after another)"},
    {'t', "test", nullptr, OptionId::TEST, "decode each input and check it, write nothing"},
    {'l', "list", nullptr, OptionId::LIST,
     "list each FILE.zz: compressed and decoded sizes, ratio,\nstreams (decodes each as -t does); totals for several"},
    {'c', "stdout", nullptr, OptionId::STDOUT, "write to standard output, keep the input"},
    {'o', "output", "OUT", OptionId::OUTPUT, "write the stream of the single input to OUT (- = standard output)"},
    {'S', "suffix", "SUF", OptionId::SUFFIX,
     "name compressed files FILE + SUF in place of FILE.zz, for\ncompression and for -d"},
    {'r', "recursive", nullptr, OptionId::RECURSIVE,
     "walk the folders among the inputs: each file beneath them\nas an input (folder links not walked; compression skips\n"
     "names with the suffix, -d, -t and -l take only those)"},
    {'f', "force", nullptr, OptionId::FORCE,
     "overwrite existing outputs; follow input symbolic links;\nwrite to a terminal"},
    {'k', "keep", nullptr, OptionId::KEEP, "keep the input (the default; undoes an earlier --rm)"},
    {0, "rm", nullptr, OptionId::REMOVE,
     "remove each input once its output is committed, checked\nas --verify does, and on disk; kept with -c, -t and -l;\n"
     "not with --pnm, --png or --tiff"},
    {0, "pnm", nullptr, OptionId::PNM,
     "the input is a binary netpbm image (P4, P5, P6, P7/PAM, 8 or\n16 bits); compress its raster bytes only"},
    {0, "verify", nullptr, OptionId::VERIFY,
     "decode each stream with zlib and compare it with the input\n(--png, --tiff: read the file back, compare pixels)"},
    {0, "png", nullptr, OptionId::PNG,
     "write FILE.png: the image (netpbm, PNG or TIFF) as a PNG\nwhose image data is the filter's stream"},
    {0, "png-filter", "F", OptionId::PNG_FILTER,
     "PNG row filter: none, sub, up, average, paeth, adaptive\n(default: adaptive, chosen per row; none for bilevel)"},
    {0, "tiff", nullptr, OptionId::TIFF, "write FILE.tif: the image as a TIFF, one job per strip"},
    {0, "tiff-predictor", "P", OptionId::TIFF_PREDICTOR,
     "none or horizontal (default: horizontal; none for bilevel)"},
    {0, "strip-rows", "N", OptionId::STRIP_ROWS, "rows per TIFF strip (default: strips of about 256 KB)"},
    {0, "memory-limit", "SIZE", OptionId::MEMORY_LIMIT,
     "refuse an image input whose declared size needs more than\nSIZE bytes (suffix K, M or G; default 1G)"},
    {'T', "threads", "N", OptionId::THREADS,
     "threads (0 = one per processor; default 1, through the\nmodule): a stream's blocks (--png too), or with --tiff its\n"
     "strips, N at a time; the same bytes for every N; with -j,\nthe inputs share the N threads"},
    {'j', "jobs", "N", OptionId::JOBS, "compress N inputs at a time (0 = one per processor)"},
    {0, "module", "PATH", OptionId::MODULE,
     "load the filter module PATH (default: libimgdefl.so beside\nthis program or in ../lib, or $IMGDEFL_MODULE)"},
    {'q', "quiet", nullptr, OptionId::QUIET, "no warnings and no progress line"},
    {'v', "verbose", nullptr, OptionId::VERBOSE, "print sizes, ratio and speed of each input"},
    {'h', "help", nullptr, OptionId::HELP, "show this help and exit"},
    {'V', "version", nullptr, OptionId::VERSION, "show the tool's and the module's versions and exit"},
};

void usage(FILE *to) {
    fputs("Usage: imgdefl [OPTION]... [FILE]...\n"
          "Compress each FILE into a zlib stream FILE.zz through the imgdefl filter module,\n"
          "keeping FILE. With no FILE, or when FILE is -, read standard input and write\n"
          "standard output.\n\n",
          to);
    constexpr size_t HELP_COLUMN = 22;
    for (const OptionSpec &spec : OPTION_TABLE) {
        std::string left = spec.shortName ? std::string("  -") + spec.shortName + ", " : std::string("      ");
        left += std::string("--") + spec.longName + (spec.argument ? std::string("=") + spec.argument : "");
        left.resize(std::max(left.size() + 2, HELP_COLUMN), ' ');
        std::string help = spec.help;
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += HELP_COLUMN + 1)
            help.insert(at + 1, HELP_COLUMN, ' ');
        fprintf(to, "%s%s\n", left.c_str(), help.c_str());
    }
    fputs("\nExit status: 0 when every input was done, 1 when any failed, 2 when none\n"
          "failed but one drew a warning: an input skipped (not a regular file, a pipe\n"
          "/dev/fd/N without -c or -o, its output exists, with -d a name without the\n"
          "suffix), an input --rm keeps, or a warning about an input's content.\n",
          to);
}

bool parseUnsigned(const char *text, unsigned long limit, unsigned long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || number > limit) return false;
    *value = number;
    return true;
}

// --memory-limit: a number of bytes with an optional K, M or G (powers of
// 1024), at least 1 MiB: less would refuse every image.
bool parseMemoryLimit(const char *text, uint64_t *limit) {
    if (text == nullptr || !(*text >= '0' && *text <= '9')) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long number = strtoull(text, &end, 10);
    if (errno != 0) return false;
    unsigned shift = 0;
    if (*end != '\0') {
        const char unit = char(*end | 0x20);
        shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : 64;
        if (shift == 64 || end[1] != '\0') return false;
    }
    if (number > (UINT64_MAX >> shift)) return false;
    *limit = uint64_t(number) << shift;
    return *limit >= (uint64_t(1) << 20);
}

// -T and -j: a count from 0 to 4096, 0 meaning one per processor; false, with
// the message told, for anything else.
bool parseCount(const char *value, const char *option, const char *what, unsigned *count) {
    unsigned long n = 0;
    if (!parseUnsigned(value, 4096, &n)) {
        fprintf(stderr, "imgdefl: %s needs a number of %s from 0 to 4096, not '%s'\n", option, what, value);
        return false;
    }
    *count = resolveThreads(unsigned(n));
    return true;
}

// Returns -1 to go on, else the exit status.
int applyOption(Options *options, OptionId id, const char *value) {
    TaskSettings &settings = options->settings;
    switch (id) {
    case OptionId::DECOMPRESS: options->decompress = true; break;
    case OptionId::TEST: options->test = true; break;
    case OptionId::LIST: options->list = true; break;
    case OptionId::RECURSIVE: options->recursive = true; break;
    case OptionId::REMOVE: settings.removeInputs = true; break;
    case OptionId::STDOUT: options->toStdout = true; break;
    case OptionId::OUTPUT:
        options->hasOutput = true;
        options->output = value;
        break;
    case OptionId::SUFFIX:
        if (!suffixAllowed(value)) {
            fprintf(stderr, "imgdefl: -S needs a suffix that is not empty and holds no '/', not '%s'\n", value);
            return 1;
        }
        options->suffix = value;
        options->suffixGiven = true;
        break;
    case OptionId::FORCE: settings.force = true; break;
    case OptionId::KEEP: settings.removeInputs = false; break;
    case OptionId::PNM: settings.pnm = true; break;
    case OptionId::VERIFY: settings.verify = true; break;
    case OptionId::PNG:
    case OptionId::TIFF: {
        const ImageFileKind kind = id == OptionId::PNG ? ImageFileKind::PNG_FILE : ImageFileKind::TIFF_FILE;
        if (settings.image.kind != ImageFileKind::NONE && settings.image.kind != kind) {
            fputs("imgdefl: --png and --tiff exclude each other\n", stderr);
            return 1;
        }
        settings.image.kind = kind;
        break;
    }
    case OptionId::PNG_FILTER:
        options->pngOption = "--png-filter";
        settings.image.pngFilterGiven = true;
        if (!parsePngFilter(value, &settings.image.pngFilter)) {
            fprintf(stderr, "imgdefl: --png-filter takes none, sub, up, average, paeth or adaptive, not '%s'\n", value);
            return 1;
        }
        break;
    case OptionId::TIFF_PREDICTOR:
        options->tiffOption = "--tiff-predictor";
        if (strcmp(value, "none") == 0) {
            settings.image.tiff.predictor = TiffPredictor::NONE;
        } else if (strcmp(value, "horizontal") == 0) {
            settings.image.tiff.predictor = TiffPredictor::HORIZONTAL;
        } else {
            fprintf(stderr, "imgdefl: --tiff-predictor takes none or horizontal, not '%s'\n", value);
            return 1;
        }
        break;
    case OptionId::STRIP_ROWS: {
        options->tiffOption = "--strip-rows";
        unsigned long rows = 0;
        if (!parseUnsigned(value, 0x7FFFFFFFul, &rows) || rows == 0) {
            fprintf(stderr, "imgdefl: --strip-rows needs a number of rows from 1, not '%s'\n", value);
            return 1;
        }
        settings.image.tiff.stripRows = uint32_t(rows);
        break;
    }
    case OptionId::MEMORY_LIMIT:
        if (!parseMemoryLimit(value, &settings.image.memoryLimit)) {
            fprintf(stderr, "imgdefl: --memory-limit needs a size from 1M, in bytes or with K, M or G, not '%s'\n",
                    value);
            return 1;
        }
        break;
    case OptionId::THREADS:
        if (!parseCount(value, "-T", "threads", &options->threads)) return 1;
        break;
    case OptionId::MODULE: options->modulePath = value; break;
    case OptionId::JOBS:
        if (!parseCount(value, "-j", "jobs", &options->jobs)) return 1;
        break;
    case OptionId::QUIET:
        settings.quiet = true;
        settings.verbose = false;
        break;
    case OptionId::VERBOSE:
        settings.verbose = true;
        settings.quiet = false;
        break;
    case OptionId::HELP: usage(stdout); return 0;
    case OptionId::VERSION: options->wantVersion = true; break;
    }
    return -1;
}

int badCommandLine(const std::string &why) {
    fprintf(stderr, "imgdefl: %s\nTry 'imgdefl --help'.\n", why.c_str());
    return 1;
}

// The row a long option names: its whole name, or a prefix of exactly one
// row's name, as getopt_long takes them.
const OptionSpec *findLong(const std::string &name, std::string *why) {
    std::vector<const OptionSpec *> matches;
    for (const OptionSpec &spec : OPTION_TABLE) {
        if (name == spec.longName) return &spec;
        if (!name.empty() && strncmp(spec.longName, name.c_str(), name.size()) == 0) matches.push_back(&spec);
    }
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) {
        *why = "unknown option '--" + name + "'";
    } else {
        *why = "option '--" + name + "' is ambiguous; it begins";
        for (const OptionSpec *spec : matches) *why += std::string(" --") + spec->longName;
    }
    return nullptr;
}

// argv[*at] is "--name" or "--name=value"; an argument may also be the next word.
int parseLong(int argc, char **argv, int *at, Options *options) {
    const std::string word = argv[*at] + 2;
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    std::string why;
    const OptionSpec *spec = findLong(name, &why);
    if (spec == nullptr) return badCommandLine(why);
    const std::string shown = std::string("--") + spec->longName;
    if (spec->argument == nullptr) {
        if (equals != std::string::npos) return badCommandLine("option '" + shown + "' takes no argument");
        return applyOption(options, spec->id, nullptr);
    }
    if (equals != std::string::npos) return applyOption(options, spec->id, argv[*at] + 2 + equals + 1);
    if (*at + 1 >= argc) return badCommandLine("option '" + shown + "' needs an argument");
    return applyOption(options, spec->id, argv[++*at]);
}

// argv[*at] is a cluster of short options ("-cf", "-j4", "-j 4").
int parseShort(int argc, char **argv, int *at, Options *options) {
    const char *word = argv[*at];
    for (size_t i = 1; word[i] != '\0'; i++) {
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &row : OPTION_TABLE)
            if (row.shortName == word[i]) spec = &row;
        if (spec == nullptr) return badCommandLine(std::string("unknown option '-") + word[i] + "'");
        if (spec->argument == nullptr) {
            const int status = applyOption(options, spec->id, nullptr);
            if (status >= 0) return status;
            continue;
        }
        if (word[i + 1] != '\0') return applyOption(options, spec->id, word + i + 1);
        if (*at + 1 >= argc) return badCommandLine(std::string("option '-") + word[i] + "' needs an argument");
        return applyOption(options, spec->id, argv[++*at]);
    }
    return -1;
}

// Options and inputs may come in any order; "--" ends the options.
int parseCommandLine(int argc, char **argv, Options *options) {
    bool onlyInputs = false;
    for (int at = 1; at < argc; at++) {
        const char *word = argv[at];
        int status = -1;
        if (onlyInputs || word[0] != '-' || word[1] == '\0') options->inputs.push_back(word);
        else if (strcmp(word, "--") == 0) onlyInputs = true;
        else if (word[1] == '-') status = parseLong(argc, argv, &at, options);
        else status = parseShort(argc, argv, &at, options);
        if (status >= 0) return status;
    }
    if (options->inputs.empty()) options->inputs.push_back("-");
    // Refused here, before any input is read: an empty name is no file, and
    // the rename at the end of the job would fail after all its work.
    if (options->hasOutput && options->output.empty()) {
        fputs("imgdefl: -o needs the name of the output, not an empty one\n", stderr);
        return 1;
    }
    // An option of one image format without that format would change nothing:
    // most likely the format was meant and left out, so nothing is written
    // that the user did not ask for.
    const ImageFileKind kind = options->settings.image.kind;
    if (options->pngOption != nullptr && kind != ImageFileKind::PNG_FILE) {
        fprintf(stderr, "imgdefl: %s shapes a PNG; it goes only with --png\n", options->pngOption);
        return 1;
    }
    if (options->tiffOption != nullptr && kind != ImageFileKind::TIFF_FILE) {
        fprintf(stderr, "imgdefl: %s shapes a TIFF; it goes only with --tiff\n", options->tiffOption);
        return 1;
    }
    if (options->hasOutput && options->inputs.size() != 1) {
        fputs("imgdefl: -o names the output of exactly one input\n", stderr);
        return 1;
    }
    if (options->hasOutput && options->toStdout) {
        fputs("imgdefl: -o and -c exclude each other\n", stderr);
        return 1;
    }
    if ((options->decompress || options->test || options->list) && options->settings.image.kind != ImageFileKind::NONE) {
        fputs("imgdefl: --png and --tiff write image files; they do not go with -d, -t or -l\n", stderr);
        return 1;
    }
    if (options->list && (options->toStdout || options->hasOutput)) {
        fputs("imgdefl: -l lists the inputs on standard output; it writes no stream (no -c or -o)\n", stderr);
        return 1;
    }
    if (options->recursive && options->hasOutput) {
        fputs("imgdefl: -o names the output of one input; it does not go with -r\n", stderr);
        return 1;
    }
    const bool decoding = options->decompress || options->test || options->list;
    if (options->settings.removeInputs && !decoding &&
        (options->settings.pnm || options->settings.image.kind != ImageFileKind::NONE)) {
        fputs("imgdefl: --rm removes an input only when its output holds all of it: --pnm leaves the header out of "
              "the stream, --png and --tiff keep the pixels, not the file\n",
              stderr);
        return 1;
    }
    if (options->suffixGiven && options->settings.image.kind != ImageFileKind::NONE) {
        fputs("imgdefl: -S names .zz streams; --png and --tiff name their files .png and .tif\n", stderr);
        return 1;
    }
    return -1;
}

// --- the run ------------------------------------------------------------------

std::string modulePathOf(const Options &options) {
    if (!options.modulePath.empty()) return options.modulePath;
    const char *fromEnvironment = getenv("IMGDEFL_MODULE");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : defaultModulePath();
}

// The tool's own version always; the module's when it loads.
int printVersion(const Options &options) {
    printf("imgdefl %s\n", IMGDEFL_VERSION_STRING);
    const std::string path = modulePathOf(options);
    LoadedModule module;
    std::string error;
    if (!loadModule(path, &module, &error))
        printf("module: none (%s)\n", error.c_str());
    else if (module.resources == nullptr)
        printf("module %s: no version data\n", path.c_str());
    else
        printf("module %s: %s (%s)\n", path.c_str(), module.resources->versionString,
               module.resources->fileDescription);
    return 0;
}

// IMGDEFL_TEST_FAIL_ALLOCATION=k (or k+): a testing aid that makes the runtime
// refuse its k-th allocation (and, with +, every later one), counted over all
// jobs of the run, so that tests can watch the tool report a failing job.
bool applyTestControls(std::string *error) {
    const char *text = getenv("IMGDEFL_TEST_FAIL_ALLOCATION");
    if (text == nullptr || *text == '\0') return true;
    std::string value(text);
    const bool everyLater = value.back() == '+';
    if (everyLater) value.pop_back();
    unsigned long k = 0;
    if (!parseUnsigned(value.c_str(), 0xFFFFFFFFul, &k)) {
        *error = "IMGDEFL_TEST_FAIL_ALLOCATION must be a number, optionally followed by +";
        return false;
    }
    runtimeFailAllocation(k, everyLater ? 1 : 0);
    return true;
}

// IMGDEFL_TEST_TOOL_OUT_OF_MEMORY=k: the k-th task to finish its output meets
// std::bad_alloc there (see Run), so that tests can watch a task that runs out
// of memory in the tool fail alone and leave nothing behind.
bool applyToolTestControls(Run *run, std::string *error) {
    const char *text = getenv("IMGDEFL_TEST_TOOL_OUT_OF_MEMORY");
    if (text == nullptr || *text == '\0') return true;
    unsigned long k = 0;
    if (!parseUnsigned(text, 0xFFFFFFFFul, &k)) {
        *error = "IMGDEFL_TEST_TOOL_OUT_OF_MEMORY must be a number";
        return false;
    }
    run->outOfMemoryAtFinish = k;
    return true;
}

// One task per input; returns how many write to standard output.
size_t buildTasks(const Options &options, std::vector<Task> *tasks) {
    size_t stdoutTasks = 0;
    for (const std::string &input : options.inputs) {
        Task task;
        task.input = input;
        if (options.hasOutput) {
            task.toStdout = options.output == "-";
            task.target = options.output;
        } else {
            task.toStdout = options.toStdout || input == "-";
            task.targetDerived = true;
            task.target = options.settings.image.kind != ImageFileKind::NONE
                              ? imageFileTarget(input, options.settings.image.kind)
                              : input + options.suffix;
        }
        if (task.toStdout) task.stdoutTurn = stdoutTasks++;
        tasks->push_back(task);
    }
    return stdoutTasks;
}

// The run's pool, kept until the process ends: when the run is over its
// threads are left waiting for work, not stopped and joined. Waking each
// thread to stop, and each thread's end (its stack handed back, which makes
// every processor that ran the process drop its cached translations), cost
// about 0.3 ms at the end of a 10 ms run on four threads. Made once a run,
// and only by runTool.
WorkerPool *processPool(unsigned capacity) {
    alignas(WorkerPool) static unsigned char place[sizeof(WorkerPool)];
    return new (place) WorkerPool(capacity);
}

// Every job's finish must have returned all its memory to the runtime.
bool runtimeMemoryReturned() {
    RuntimeStats stats;
    runtimeGetStats(&stats);
    if (stats.liveBlocks[RUNTIME_PAIR_ALLOC] == 0 && stats.liveBlocks[RUNTIME_PAIR_BUFFER] == 0 &&
        stats.wrongPairReleases == 0 && stats.doubleReleases == 0)
        return true;
    fprintf(stderr,
            "imgdefl: the module mismanaged runtime memory: %lld + %lld blocks still held, %llu wrong-pair and "
            "%llu repeated releases\n",
            (long long)stats.liveBlocks[RUNTIME_PAIR_ALLOC], (long long)stats.liveBlocks[RUNTIME_PAIR_BUFFER],
            (unsigned long long)stats.wrongPairReleases, (unsigned long long)stats.doubleReleases);
    return false;
}

// See installSignalHandling; false when the run cannot start safely.
bool prepareSignals(bool temporaries) {
    std::string error;
    if (installSignalHandling(temporaries, &error)) return true;
    tellLine(error);
    return false;
}

// The permission bits of a file made from standard input, as a shell's
// redirection makes it: 0666 under the umask, which can only be read by
// setting it, so it is set back at once.
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// -d and -t need no module: zlib decodes.
int runDecompression(const Options &options) {
    DecompressRequest request;
    request.inputs = options.inputs;
    request.testOnly = options.test;
    request.list = options.list;
    request.removeInputs = options.settings.removeInputs && !options.test && !options.list;
    request.toStdout = options.toStdout;
    request.hasOutput = options.hasOutput;
    request.output = options.output;
    request.suffix = options.suffix;
    request.force = options.settings.force;
    request.quiet = options.settings.quiet;
    request.verbose = options.settings.verbose;
    request.newFileMode = newFileMode();
    if (!prepareSignals(true)) return 1;
    return decompressInputs(request);
}

// -r: which of the files found beneath a folder are inputs of this run.
WalkChoice walkChoice(const Options &options, const std::string &path, std::string *why) {
    if (options.decompress || options.test || options.list)
        return hasSuffix(path, options.suffix) ? WalkChoice::TAKE : WalkChoice::PASS_OVER;
    // The tool's own streams are not compressed again, as gzip leaves its
    // own files alone, and no image file is written over itself.
    if (hasSuffix(path, options.suffix)) {
        *why = "already has the suffix " + options.suffix + "; not compressed again";
        return WalkChoice::SKIP_WITH_WARNING;
    }
    if (options.settings.image.kind != ImageFileKind::NONE && imageFileTarget(path, options.settings.image.kind) == path) {
        *why = "would be its own output; not written again";
        return WalkChoice::SKIP_WITH_WARNING;
    }
    return WalkChoice::TAKE;
}

// The exit status of a run whose walk of the folders went as walked.
int withWalk(int status, const WalkOutcome &walked) {
    if (status == 1 || walked.failed) return 1;
    return status == 2 || walked.warned ? 2 : 0;
}

// --rm keeps what goes to standard output, as zstd does; the user is told once.
void noteKeptOnStandardOutput(const Options &options) {
    if (!options.settings.removeInputs || options.settings.quiet || options.test || options.list) return;
    if (!options.toStdout && !(options.hasOutput && options.output == "-")) return;
    for (const std::string &input : options.inputs) {
        if (input == "-") continue;
        fputs("imgdefl: --rm: inputs written to standard output are kept\n", stderr);
        return;
    }
}

int runTool(int argc, char **argv) {
    Options options;
    const int parsed = parseCommandLine(argc, argv, &options);
    if (parsed >= 0) return parsed;
    if (options.wantVersion) return printVersion(options);
    WalkOutcome walked;
    if (options.recursive) {
        std::vector<std::string> inputs;
        const WalkFilter filter = [&](const std::string &path, std::string *why) { return walkChoice(options, path, why); };
        walked = expandFolders(options.inputs, filter, options.settings.quiet, &inputs);
        options.inputs = std::move(inputs);
    }
    noteKeptOnStandardOutput(options);
    if (options.decompress || options.test || options.list) return withWalk(runDecompression(options), walked);

    std::string error;
    Run run;
    run.settings = options.settings;
    if (!applyToolTestControls(&run, &error)) {
        tellLine(error);
        return 1;
    }
    run.settings.newFileMode = newFileMode();
    // An input goes only once its stream has been decoded back to it.
    if (run.settings.removeInputs) run.settings.verify = true;
    run.anyFailed = walked.failed;
    run.anyWarned = walked.warned;
    const size_t stdoutTasks = buildTasks(options, &run.tasks);
    if (stdoutTasks != 0 && !options.settings.force && isatty(STDOUT_FILENO)) {
        fputs("imgdefl: compressed data is not written to a terminal; redirect it, or use -o or -f\n", stderr);
        return 1;
    }

    // Only a task that writes no standard output opens an output of its own,
    // which may be a temporary file.
    if (!prepareSignals(stdoutTasks != run.tasks.size())) return 1;

    const unsigned workers = unsigned(std::min<size_t>(options.jobs, run.tasks.size()));
    run.settings.showProgress = workers == 1 && !run.settings.quiet && isatty(STDERR_FILENO);
    // One pool: the inputs at a time beyond the first take a thread each, and
    // -T N above 1 adds N coding threads that every input's blocks or strips
    // share (an input's own thread codes too, whatever of its work no thread
    // has begun when it must wait), as pigz counts its compressing threads.
    const unsigned perInput = std::max(1u, options.threads);
    // No task at all (a walk that found nothing to do) makes workers 0.
    const unsigned poolThreads = (workers > 1 ? workers - 1 : 0) + (perInput > 1 ? perInput : 0);
    // The module before the threads: each thread reserves a stack of
    // megabytes, and under a limit on the address space threads started
    // first could leave the module no room to be mapped, failing the whole
    // run where a short input's memory fails that input alone.
    LoadedModule module;
    if (!loadModule(modulePathOf(options), &module, &error) || !applyTestControls(&error)) {
        tellLine(error);
        return 1;
    }
    // After prepareSignals, so that the threads inherit the mask that leaves
    // the interrupting signals to the thread that takes them; before the
    // first input is opened, so that the threads come up meanwhile.
    WorkerPool *pool = poolThreads > 0 ? processPool(poolThreads) : nullptr;
    if (pool != nullptr) {
        pool->startAhead(threadsAhead(run.tasks, workers, perInput > 1 ? perInput : 0));
        pool->startOnDemand();
    }
    run.module = &module;
    run.pool = pool;
    run.settings.threads = perInput;
    run.settings.image.threads = perInput;
    run.settings.image.pool = run.pool;
    runTasks(&run, workers);
    if (!runtimeMemoryReturned() || run.anyFailed) return 1;
    return run.anyWarned ? 2 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened, so that none takes the number of a closed
    // standard stream and receives messages meant for it.
    openStandardDescriptors();
    // The module takes and gives back the same few blocks of up to 128 KiB for
    // every 32 KiB block of input: they stay in the heap, rather than going
    // back to the system to be mapped and faulted in again each time.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // A host's runtime hands blocks out as they are; filling every unfilled
    // block with a pattern is the stand-in's help for tests, not for users.
    runtimeSetPoison(0);
    try {
        return runTool(argc, argv);
    } catch (const std::bad_alloc &) {
        fputs("imgdefl: out of memory\n", stderr);
    } catch (const std::exception &e) {
        tellLine(e.what());
    }
    return 1;
}
