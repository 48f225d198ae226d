// The command-line host with a person's files and shell: memory that does not
// grow with the input, whether it comes from a file or a pipe; special files
// as outputs written into and never replaced, and as inputs refused without
// waiting; closed standard streams, inherited ignored signals and a reader that
// goes away; long names; the input's times, mode and owner kept; the empty
// input; no library loaded from the working folder.
#include "tests/cli/cli_harness.h"
#include "tests/cli/image_shape.h"

#include <sys/sysmacros.h>
#include <sys/time.h>
#include <zlib.h>

namespace {

using namespace cli_harness;

// A large input cheap to compress and to check: zeros, with a line number at
// every 4 KiB so that a shifted or repeated piece shows.
Bytes sparseBlock() {
    Bytes block(1u << 20, 0);
    for (size_t at = 0; at < block.size(); at += 4096) {
        const uint32_t line = uint32_t(at / 4096) * 2654435761u;
        memcpy(&block[at], &line, sizeof(line));
    }
    return block;
}

// zlib's inflate over stream against block repeated `repeats` times, without
// the whole input in memory.
void expectDecodesToRepeats(const Bytes &stream, const Bytes &block, uint64_t repeats, const std::string &what) {
    SCOPED_TRACE(what);
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = uInt(stream.size());
    Bytes out(block.size());
    uint64_t blocks = 0;
    int result = Z_OK;
    // With the whole stream given, each call fills the area unless the stream ends.
    while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        if (z.avail_out == out.size() && result == Z_STREAM_END) break;
        ASSERT_TRUE(z.avail_out == 0 && out == block) << "block " << blocks << " decodes wrong, status " << result;
        blocks++;
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream";
    EXPECT_EQ(blocks, repeats);
    inflateEnd(&z);
}

fs::file_type typeOf(const std::string &path) { return fs::symlink_status(path).type(); }

// --- streaming ---------------------------------------------------------------

TEST_F(Cli, MemoryStaysSmallForA200MBInputFromAFileOrAPipe) {
    const Bytes block = sparseBlock();
    constexpr uint64_t REPEATS = 200;
    {
        std::ofstream big(path("big"), std::ios::binary);
        for (uint64_t i = 0; i < REPEATS; i++)
            big.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size()));
    }
    ToolOptions fromFile, fromPipe;
    fromPipe.inputBlock = block;
    fromPipe.inputRepeats = REPEATS;
    // AddressSanitizer's quarantine of freed blocks is no memory of the tool's.
    const char *asan = getenv("ASAN_OPTIONS");
    for (ToolOptions *options : {&fromFile, &fromPipe})
        options->env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0");
    const struct {
        const char *what;
        std::vector<std::string> args;
        const ToolOptions &options;
        const char *output;  // the file that takes the stream, or null: standard output
    } cases[] = {
        {"from a file", {"big"}, fromFile, "big.zz"},
        {"from a file, verified", {"--verify", "-o", "verified.zz", "big"}, fromFile, "verified.zz"},
        {"from a pipe", {"-o", "piped.zz"}, fromPipe, "piped.zz"},
        {"from a pipe to standard output, verified", {"--verify"}, fromPipe, nullptr},
    };
    Bytes first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult result = run(c.args, c.options);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // A whole 200 MB input held would be far above either bound; the
        // sanitized build's bound leaves room for the sanitizer's own memory.
        EXPECT_LT(result.maxRssKiB, (SANITIZED ? 56 : 32) * 1024) << "peak RSS in KiB";
        const Bytes stream = c.output ? get(c.output) : result.out;
        if (first.empty()) {
            expectDecodesToRepeats(stream, block, REPEATS, c.what);
            first = stream;
        }
        EXPECT_TRUE(stream == first) << "every way gives the same stream";
        if (c.output) fs::remove(path(c.output));
    }
    fs::remove(path("big"));
}

// The filter makes no stream of a job without bytes; the tool makes the empty
// zlib stream itself and starts no job (so no allocation can fail it).
TEST_F(Cli, AnEmptyInputGivesTheEmptyZlibStream) {
    const Bytes empty{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    Bytes twice = empty;
    twice.insert(twice.end(), empty.begin(), empty.end());
    put("e", {});
    const struct {
        const char *what;
        std::vector<std::string> args;
        Bytes out;
        const char *file;
    } cases[] = {
        {"a file", {"--verify", "e"}, {}, "e.zz"},
        {"standard input", {}, empty, nullptr},
        {"twice to standard output", {"-c", "e", "-"}, twice, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        options.env.push_back("IMGDEFL_TEST_FAIL_ALLOCATION=1+");
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out == c.out);
        if (c.file) {
            EXPECT_TRUE(get(c.file) == empty);
            fs::remove(path(c.file));
        }
    }
    Bytes decoded{1};
    EXPECT_TRUE(inflateWithZlib(empty, &decoded) && decoded.empty());
    EXPECT_TRUE(inflateWithLibdeflate(empty, 0, &decoded) && decoded.empty());
}

// Whether an input is empty is known from its first byte alone, and the first
// piece of the job is that byte and what comes after it: sizes around the
// piece, from a file and from a pipe, each the module's stream to the byte.
TEST_F(Cli, AnInputsFirstByteIsTheStartOfItsFirstPieceFromAFileOrAPipe) {
    const size_t sizes[] = {1, 2, MAX_WRITE_SIZE - 1, MAX_WRITE_SIZE, MAX_WRITE_SIZE + 1, 2 * MAX_WRITE_SIZE + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes raster = rasterBytes(size, uint32_t(size));
        put("in", raster);
        ToolResult result = run({"-c", "in"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        expectStreamOf(result.out, raster, "from a file");
        ToolOptions piped;
        piped.input = raster;
        result = run({}, piped);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        expectStreamOf(result.out, raster, "from a pipe");
    }
}

// A task that runs out of memory in the tool (the test control throws
// std::bad_alloc where the second task to get there finishes its output)
// fails alone: its temporary file goes, its turn on standard output passes on,
// the other inputs are done.
TEST_F(Cli, ATaskOutOfMemoryInTheToolFailsAloneAndLeavesNothing) {
    const std::vector<std::string> names{"a", "b", "c"};
    for (uint32_t i = 0; i < 3; i++) put(names[i], rasterBytes(150000 + 1000 * i, 100 + i));
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"one at a time", {"a", "b", "c"}},
        {"three at a time", {"-j", "3", "a", "b", "c"}},
        {"to standard output, three at a time", {"-c", "-j", "3", "a", "b", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        options.env.push_back("IMGDEFL_TEST_TOOL_OUT_OF_MEMORY=2");
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, 1);
        std::smatch failed;
        ASSERT_TRUE(std::regex_match(result.err, failed, std::regex("imgdefl: ([abc]): out of memory\n")))
            << result.err;
        const bool toStdout = c.args[0] == "-c";
        Names expected = names;
        for (const std::string &name : names) {
            if (toStdout || name == failed[1].str()) continue;
            expected.push_back(name + ".zz");
            EXPECT_TRUE(get(name + ".zz") == moduleStream(get(name))) << name;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(), expected);
        for (const std::string &name : names) fs::remove(path(name + ".zz"));
    }
}

// An image library that cannot be loaded (LD_LIBRARY_PATH leading to a broken
// copy; an address-space limit does the same by chance) ends the tool from the
// job's thread at its first call into it, after the job's temporary output
// was made: the temporary goes too.
TEST_F(Cli, AnImageLibraryThatCannotBeLoadedLeavesNoTemporary) {
    Bytes pgm = bytesOf("P5\n64 64\n255\n");
    const Bytes raster = rasterBytes(64 * 64, 7);
    pgm.insert(pgm.end(), raster.begin(), raster.end());
    put("a.pgm", pgm);
    // The tool writes a PNG or a TIFF of a netpbm image itself, without the
    // libraries; reading one back (--verify, or a PNG input) takes libpng or
    // libtiff.
    ASSERT_EQ(run({"--png", "a.pgm"}).exitCode, 0);
    put("broken/" IMGDEFL_PNG_SONAME, {});
    put("broken/" IMGDEFL_TIFF_SONAME, {});
    ToolOptions options;
    options.env.push_back("LD_LIBRARY_PATH=" + path("broken"));
    const ToolResult written = run({"--tiff", "a.pgm"}, options);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    fs::remove(path("a.tif"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--tiff", "--verify", "a.pgm"},
          std::vector<std::string>{"--tiff", "--verify", "-j", "2", "a.pgm", "a.png"}}) {
        SCOPED_TRACE(args.back());
        const ToolResult result = run(args, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("cannot load"), std::string::npos) << result.err;
        EXPECT_EQ(listing(),
                  (Names{"a.pgm", "a.png", "broken", "broken/" IMGDEFL_PNG_SONAME, "broken/" IMGDEFL_TIFF_SONAME}));
    }
}

// --- special files -------------------------------------------------------------

// Reads a FIFO to its end on a thread of its own. The reader holds a writer
// of its own until finish(), so that it neither sees an end before the tool
// writes nor waits for ever on a FIFO that the tool never opened.
class FifoReader {
public:
    explicit FifoReader(const std::string &path) {
        readFd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(readFd_, 0) << strerror(errno);
        holdFd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(holdFd_, 0) << strerror(errno);
        fcntl(readFd_, F_SETFL, 0);
        thread_ = std::thread([this] {
            uint8_t buffer[65536];
            ssize_t n;
            while ((n = read(readFd_, buffer, sizeof(buffer))) > 0) bytes_.insert(bytes_.end(), buffer, buffer + n);
        });
    }
    Bytes finish() {
        close(holdFd_);
        thread_.join();
        close(readFd_);
        return bytes_;
    }

private:
    int readFd_ = -1, holdFd_ = -1;
    std::thread thread_;
    Bytes bytes_;
};

TEST_F(Cli, ASpecialTargetIsWrittenIntoAndNeverReplaced) {
    const Bytes a = rasterBytes(200000, 50);
    put("a", a);
    const Bytes stream = moduleStream(a);

    // A FIFO with a reader at the name the tool makes: written into with -f
    // or when named with -o.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-f", "a"}, {"-o", "a.zz", "a"}}) {
        SCOPED_TRACE(args[0]);
        ASSERT_EQ(mkfifo(path("a.zz").c_str(), 0644), 0);
        FifoReader reader(path("a.zz"));
        const ToolResult result = run(args);
        const Bytes read = reader.finish();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(read == stream) << read.size() << " bytes through the FIFO";
        EXPECT_EQ(typeOf(path("a.zz")), fs::file_type::fifo);
        EXPECT_EQ(listing(), (Names{"a", "a.zz"}));
        fs::remove(path("a.zz"));
    }

    // A device node, made where the tests may make one, and a link to
    // /dev/null; written into, even with -f, and left as they were.
    const bool node = mknod(path("node").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (geteuid() == 0) {
        EXPECT_TRUE(node) << "root could not make a device node: " << strerror(errno);
    }
    ASSERT_EQ(symlink("/dev/null", path("link").c_str()), 0);
    std::vector<std::vector<std::string>> runs = {
        {"-o", "/dev/null", "a"}, {"-o", "link", "a"}, {"-f", "-o", "link", "a"}};
    if (node) runs.push_back({"-f", "-o", "node", "a"});
    for (const auto &args : runs) {
        SCOPED_TRACE(args[args.size() - 2]);
        const ToolResult result = run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(typeOf(path("link")), fs::file_type::symlink);
        if (node) {
            EXPECT_EQ(typeOf(path("node")), fs::file_type::character);
        }
        EXPECT_EQ(typeOf("/dev/null"), fs::file_type::character);
    }

    // The tool's own standard output by name: through the descriptor itself.
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const ToolResult result = run({"-o", name, "a"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(result.out == stream);
    }
    Names expected{"a", "link"};
    if (node) expected.push_back("node");
    EXPECT_EQ(listing(), expected);
}

// A name the tool makes itself (FILE.zz, FILE.png, FILE.tif, -d's FILE) that
// something already holds is nobody's choice of output: without -f it is
// skipped with a warning, whatever it is, and a FIFO, a device or a link
// there is never opened (a FIFO's reader would take the data; a FIFO without
// one would hold the tool).
TEST_F(Cli, ATakenNameThatTheToolMadeIsSkippedWhateverHoldsIt) {
    const Bytes a = rasterBytes(3 * 20 * 10, 52);
    put("a", a);
    Bytes ppm = bytesOf("P6 20 10 255\n");
    ppm.insert(ppm.end(), a.begin(), a.end());
    put("a.ppm", ppm);
    ASSERT_EQ(run({"-c", "a"}).exitCode, 0);
    put("b.zz", run({"-c", "a"}).out);
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *target;
    } cases[] = {
        {".zz", {"a"}, "a.zz"},
        {"--png", {"--png", "a.ppm"}, "a.png"},
        {"--tiff", {"--tiff", "a.ppm"}, "a.tif"},
        {"-d", {"-d", "b.zz"}, "b"},
    };
    for (const auto &c : cases) {
        for (const char *kind : {"fifo", "link to a device", "dangling link"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + kind);
            const std::string kindName(kind);
            if (kindName == "fifo") {
                ASSERT_EQ(mkfifo(path(c.target).c_str(), 0644), 0);
            } else {
                ASSERT_EQ(symlink(kindName == "dangling link" ? "nowhere" : "/dev/null", path(c.target).c_str()), 0);
            }
            // A reader held open on the FIFO: a tool that opened it would not block.
            std::unique_ptr<FifoReader> reader;
            if (kindName == "fifo") reader = std::make_unique<FifoReader>(path(c.target));
            const ToolResult result = run(c.args);
            const Bytes read = reader ? reader->finish() : Bytes{};
            EXPECT_EQ(result.exitCode, 2) << result.err;
            EXPECT_EQ(result.err, "imgdefl: " + c.args.back() + ": " + c.target +
                                      " already exists; not overwritten (use -f)\n");
            EXPECT_EQ(read.size(), 0u) << "the tool wrote into the FIFO";
            EXPECT_EQ(typeOf(path(c.target)), kindName == "fifo" ? fs::file_type::fifo : fs::file_type::symlink);
            fs::remove(path(c.target));
        }
    }
}

// Another user may lay a FIFO, or a link to a device or to their own FIFO,
// at the name that a caller's output will take in a sticky folder such as
// /tmp, and read the caller's data from it. Such a file or link is never
// opened for writing, whether the tool made the name, it was given with -o,
// or -f asks for it; the kernel's protected_fifos and protected_symlinks
// rules, which many machines leave off, are kept by the tool itself. The
// caller's own FIFO there, or root's, is written into as before.
TEST_F(Cli, AFileOrLinkOfAnotherUserInAStickyFolderIsNeverWrittenInto) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to a second user (uid 65534)";
    constexpr uid_t OTHER = 65534;
    const Bytes a = rasterBytes(3 * 20 * 10, 53);
    put("a", a, 0600);
    ASSERT_EQ(run({"-c", "a"}).exitCode, 0);
    put("b.zz", run({"-c", "a"}).out);
    ASSERT_EQ(mkdir(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkfifo(path("theirs").c_str(), 0666), 0);
    ASSERT_EQ(chown(path("theirs").c_str(), OTHER, OTHER), 0);
    const std::string trap = path("shared/trap");
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *made;  // what lies at trap
        uid_t owner;
        int exitCode;
    } cases[] = {
        {"their FIFO, -f", {"-f", "-o", trap, "a"}, "fifo", OTHER, 1},
        {"their FIFO, -o", {"-o", trap, "a"}, "fifo", OTHER, 1},
        {"their FIFO, -d -o", {"-d", "-o", trap, "b.zz"}, "fifo", OTHER, 1},
        {"their FIFO, --png", {"--png", "-o", trap, "a.ppm"}, "fifo", OTHER, 1},
        {"their link to a device", {"-o", trap, "a"}, "link to /dev/null", OTHER, 1},
        {"their link to their FIFO elsewhere", {"-f", "-o", trap, "a"}, "link to theirs", OTHER, 1},
        {"root's FIFO", {"-o", trap, "a"}, "fifo", 0, 0},
    };
    Bytes ppm = bytesOf("P6 20 10 255\n");
    ppm.insert(ppm.end(), a.begin(), a.end());
    put("a.ppm", ppm);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string made(c.made);
        if (made == "fifo") {
            ASSERT_EQ(mkfifo(trap.c_str(), 0666), 0);
        } else {
            ASSERT_EQ(symlink(made == "link to theirs" ? path("theirs").c_str() : "/dev/null", trap.c_str()), 0);
        }
        ASSERT_EQ(lchown(trap.c_str(), c.owner, c.owner), 0);
        FifoReader reader(made == "link to theirs" ? path("theirs") : made == "fifo" ? trap : std::string("/dev/null"));
        const ToolResult result = run(c.args);
        const Bytes read = reader.finish();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.exitCode == 0) {
            EXPECT_GT(read.size(), 0u);
        } else {
            EXPECT_EQ(read.size(), 0u) << "the other user's FIFO got the data";
            EXPECT_TRUE(contains(result.err, "of another user (uid 65534) in the sticky folder")) << result.err;
        }
        fs::remove(trap);
    }
}

TEST_F(Cli, AnInputThatIsNoRegularFileIsRefusedAtOnce) {
    const Bytes a = rasterBytes(5000, 51);
    put("a", a);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("a", path("link").c_str()), 0);
    ASSERT_EQ(symlink("fifo", path("fifolink").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        // A FIFO without a writer would hold an open() for reading forever.
        {{"fifo"}, 2, "imgdefl: fifo: not a regular file\n"},
        {{"-f", "fifolink"}, 2, "imgdefl: fifolink: not a regular file\n"},
        // No hint at -f where -f leads to no file that is read.
        {{"fifolink"}, 2, "imgdefl: fifolink: is a symbolic link to no regular file; not followed\n"},
        {{"/dev/null"}, 2, "imgdefl: /dev/null: not a regular file\n"},
        {{"link"}, 2, "imgdefl: link: is a symbolic link; not followed (use -f)\n"},
        {{"-q", "link"}, 2, ""},
        {{"link", "missing"}, 1, "imgdefl: link: is a symbolic link; not followed (use -f)\n"
                                  "imgdefl: missing: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(listing(), (Names{"a", "fifo", "fifolink", "link"}));
    }
    // With -f a link to a regular file is followed.
    const ToolResult result = run({"-f", "link"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(get("link.zz") == moduleStream(a));
}

// A shell's <(...) hands the tool a pipe under the name /dev/fd/N: it is read as
// standard input is, -f or not, in every mode, and a compressed output made
// from it takes the umask's mode. Only a name of its own for the output is
// missing: without -c or -o the input is skipped with a warning saying so.
TEST_F(Cli, AProcessSubstitutionIsReadAsStandardInputIs) {
    const Bytes a = rasterBytes(1500000, 52);
    put("a", a);
    const Bytes stream = moduleStream(a);
    put("a.zz", stream);
    const struct {
        const char *script;  // run by bash in the test's folder, the tool as $T
        int exitCode;
        std::string err;
        Bytes out;
        const char *file;  // a new file that holds the stream, or null
    } cases[] = {
        {"\"$T\" -c <(cat a)", 0, "", stream, nullptr},
        {"\"$T\" -c -f <(cat a)", 0, "", stream, nullptr},
        {"cat a | \"$T\" -c /dev/fd/0", 0, "", stream, nullptr},
        {"\"$T\" -c /proc/self/fd/3 3< <(cat a)", 0, "", stream, nullptr},
        {"\"$T\" -o o.zz <(cat a)", 0, "", {}, "o.zz"},
        {"\"$T\" -d -c <(cat a.zz)", 0, "", a, nullptr},
        {"\"$T\" -t <(cat a.zz)", 0, "", {}, nullptr},
        {"\"$T\" /dev/fd/3 3< <(cat a)", 2,
         "imgdefl: /dev/fd/3: is a pipe; its output has no name of its own (use -c or -o)\n", {}, nullptr},
    };
    const mode_t umaskBefore = umask(022);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const std::string script = std::string("T=") + IMGDEFL_CLI_PATH + "; " + c.script + " >.out 2>.err";
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(122);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        EXPECT_EQ(textOf(get(".err")), c.err);
        EXPECT_TRUE(get(".out") == c.out) << get(".out").size() << " bytes on standard output";
        Names expected{".err", ".out", "a", "a.zz"};
        if (c.file != nullptr) {
            expected.push_back(c.file);
            std::sort(expected.begin(), expected.end());
            EXPECT_TRUE(get(c.file) == stream);
            struct stat st;
            ASSERT_EQ(stat(path(c.file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode of a file made from a pipe comes from the umask";
        }
        EXPECT_EQ(listing(), expected);
        if (c.file != nullptr) fs::remove(path(c.file));
    }
    umask(umaskBefore);
}

// --- descriptors and signals -----------------------------------------------------

// With standard error closed, a file the tool opens could take descriptor 2,
// and the -v lines of other jobs would go into an output.
TEST_F(Cli, AClosedStandardErrorIsNoFileForTheOutputs) {
    std::vector<std::string> args{"-v", "-j", "8"};
    std::vector<Bytes> inputs;
    for (uint32_t i = 0; i < 8; i++) {
        inputs.push_back(rasterBytes(30000 + 1000 * i, 60 + i));
        put("in" + std::to_string(i), inputs.back());
        args.push_back("in" + std::to_string(i));
    }
    ToolOptions closed;
    closed.closedFds = {STDERR_FILENO};
    const ToolResult result = run(args, closed);
    EXPECT_EQ(result.exitCode, 0);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_TRUE(get("in" + std::to_string(i) + ".zz") == moduleStream(inputs[i])) << "in" << i;

    // Compressed data for a closed standard output is an error, not lost.
    closed.closedFds = {STDOUT_FILENO};
    const ToolResult toClosed = run({"-c", "in0"}, closed);
    EXPECT_EQ(toClosed.exitCode, 1);
    EXPECT_EQ(toClosed.err, "imgdefl: in0: cannot write standard output: Bad file descriptor\n");
}

// Under nohup, or in the background of a shell that ignores SIGINT, the
// signals stay ignored; a signal not ignored still ends the tool cleanly
// (AnInterruptedJobLeavesNoPartialOutput).
TEST_F(Cli, SignalsThatTheParentIgnoresStayIgnored) {
    const Bytes input = rasterBytes(100000, 70);
    ToolOptions options;
    options.keepStdinOpen = true;
    options.ignoredSignals = {SIGHUP, SIGINT};
    Tool tool(dir_, {"-o", "out.zz"}, options);
    ASSERT_TRUE(waitForTemporaryOf("out.zz")) << "no temporary output appeared";
    ASSERT_EQ(kill(tool.pid(), SIGHUP), 0);
    ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
    // Standard input ends with no byte: the empty stream, after the signals.
    tool.endInput();
    const ToolResult result = tool.collect();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listing(), Names{"out.zz"});
}

// Waits (up to 20 s) until the process is the tool and asleep: started, past
// its set-up, and waiting for standard input held open.
bool waitUntilWaitingForInput(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const fs::path tool = fs::canonical(IMGDEFL_CLI_PATH, error);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::read_symlink(proc + "/exe", error) == tool) {
            std::ifstream stat(proc + "/stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command's name in brackets.
            const size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A run whose streams all go to standard output makes no temporary file and
// keeps no thread for the signals: an interrupting signal ends it as it came,
// and one that the parent ignores stays ignored. A signal blocked with no
// thread to take it would leave the tool running to its end instead.
TEST_F(Cli, ARunOnStandardOutputEndsByTheSignalItIsSent) {
    const struct {
        int signal;
        bool ignored;  // the parent ignores it (nohup)
        std::vector<std::string> args;
    } cases[] = {
        {SIGINT, false, {"-c"}}, {SIGTERM, false, {}}, {SIGHUP, false, {"-c", "-"}}, {SIGINT, true, {"-c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored by the parent" : "") + ", " +
                     std::to_string(c.args.size()) + " arguments");
        ToolOptions options;
        options.keepStdinOpen = true;
        if (c.ignored) options.ignoredSignals = {c.signal};
        Tool tool(dir_, c.args, options);
        ASSERT_TRUE(waitUntilWaitingForInput(tool.pid())) << "the tool did not come to wait for its input";
        ASSERT_EQ(kill(tool.pid(), c.signal), 0);
        // Standard input ends with no byte: a tool still running writes the
        // empty stream and ends well.
        tool.endInput();
        const ToolResult result = tool.collect();
        if (c.ignored) {
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.out, (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
        } else {
            EXPECT_EQ(result.signal, c.signal) << "exit " << result.exitCode << ": " << result.err;
            EXPECT_TRUE(result.out.empty());
        }
        EXPECT_EQ(listing(), Names{});
    }
}

// A reader that goes away: the tool stops at once, without a message per
// remaining input, and leaves no temporary file of another output.
TEST_F(Cli, AClosedPipeOnStandardOutputEndsTheToolQuietly) {
    std::vector<std::string> args{"-c"};
    for (int i = 0; i < 4; i++) {
        put("in" + std::to_string(i), rasterBytes(300000, 80 + i));
        args.push_back("in" + std::to_string(i));
    }
    const struct {
        const char *jobs;
        bool pipeIgnored;  // the parent ignores SIGPIPE: it wants a status, not the signal
    } cases[] = {{"1", false}, {"3", false}, {"3", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-j ") + c.jobs + (c.pipeIgnored ? ", SIGPIPE ignored" : ""));
        std::vector<std::string> withJobs = args;
        withJobs.insert(withJobs.begin(), {"-j", c.jobs});
        ToolOptions options;
        options.out = Sink::CLOSED_PIPE;
        if (c.pipeIgnored) options.ignoredSignals = {SIGPIPE};
        const ToolResult result = run(withJobs, options);
        EXPECT_EQ(result.signal, c.pipeIgnored ? 0 : SIGPIPE);
        EXPECT_EQ(result.exitCode, c.pipeIgnored ? 1 : -1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(listing(), (Names{"in0", "in1", "in2", "in3"}));
    }
}

// --- names and metadata ----------------------------------------------------------

TEST_F(Cli, ANameThatFitsWithItsSuffixGetsATemporaryNameThatFits) {
    for (size_t length : {245, 250, 252}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        const Bytes input = rasterBytes(20000, uint32_t(length));
        put(name, input);
        const ToolResult result = run({name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(get(name + ".zz") == moduleStream(input));
        EXPECT_EQ(listing(), (Names{name, name + ".zz"}));
        fs::remove(path(name));
        fs::remove(path(name + ".zz"));
    }
}

TEST_F(Cli, TheOutputKeepsTheInputsTimesModeAndOwner) {
    put("a", rasterBytes(10000, 90), 0604);
    const timespec times[2] = {{1000000000, 123456789}, {978307200, 987654321}};  // atime, mtime
    ASSERT_EQ(utimensat(AT_FDCWD, path("a").c_str(), times, 0), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("a").c_str(), 1234, 5678), 0);
    }
    ToolOptions options;
    const ToolResult result = run({"a"}, options);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat out;
    ASSERT_EQ(stat(path("a.zz").c_str(), &out), 0);
    EXPECT_EQ(out.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(out.st_mtim.tv_nsec, times[1].tv_nsec);
    // The input's access time from before the tool read it, as gzip keeps it.
    EXPECT_EQ(out.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(out.st_mode & 07777, 0604u);
    EXPECT_EQ(out.st_uid, root ? 1234u : geteuid());
    EXPECT_EQ(out.st_gid, root ? 5678u : getegid());
}

// The tests' own cleanup: a link in a test's folder to a file outside it (the
// special-target tests link /dev/null) leaves that file's mode alone.
TEST(CliHarness, RemovingATestFolderLeavesWhatItsLinksLeadTo) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/imgdefl-harness-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
    const std::string outside = pattern + "/outside";
    const std::string folder = pattern + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::ofstream(outside).put('x');
    ASSERT_EQ(chmod(outside.c_str(), 0604), 0);
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    removeTestFolder(folder);
    struct stat st;
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    fs::remove_all(pattern);
}

// A folder of a person's files may hold anything, shared libraries too, and
// so may a folder beside the build folder (a build folder made in /tmp has
// /tmp/lib beside it, where anyone may write): the libraries the tool links
// (its runtime, zlib) and those it loads on first use (libpng, libtiff) come
// from where it was built or installed or from the system, never from the
// folder it runs in nor from the build folder's ../lib, in any mode. The
// built tool runs from where it was built, and a copy of it, the module and
// the runtime runs from a folder whose ../lib holds the planted libraries.
TEST_F(Cli, LibrariesPlantedInTheWorkingFolderOrBesideTheBuildFolderAreNeverLoaded) {
    const Bytes planted = readFile(IMGDEFL_PLANTED_LIBRARY_PATH);
    const std::vector<std::string> names{"libvordfltn.so", "libimgdefl.so", "libz.so.1", IMGDEFL_PNG_SONAME,
                                         IMGDEFL_TIFF_SONAME};
    for (const std::string &name : names) {
        put(name, planted, 0755);
        put("tree/lib/" + name, planted, 0755);
    }
    put("tree/build/imgdefl", readFile(IMGDEFL_CLI_PATH), 0755);
    put("tree/build/libimgdefl.so", readFile(IMGDEFL_MODULE_PATH), 0755);
    put("tree/build/libvordfltn.so", readFile(IMGDEFL_RUNTIME_PATH), 0755);
    const Bytes raster = rasterBytes(3 * 40 * 30, 95);
    put("in", raster);
    put("in.ppm", netpbmFile("P6 40 30 255\n", raster));

    const std::vector<std::vector<std::string>> runs{
        {"--version"},        {"-f", "in"},           {"-t", "in.zz"},       {"-d", "-c", "in.zz"},
        {"-f", "--png", "in.ppm"}, {"-f", "--tiff", "in.ppm"}, {"-c", "--tiff", "in.png"}, {"-c", "--png", "in.tif"},
        {"-T", "2", "-c", "in"}};
    for (const std::string &program : {std::string(IMGDEFL_CLI_PATH), path("tree/build/imgdefl")}) {
        SCOPED_TRACE(program);
        ToolOptions options;
        options.program = program;
        for (const std::vector<std::string> &args : runs) {
            const ToolResult result = run(args, options);
            EXPECT_EQ(result.exitCode, 0) << args[0] << " " << args.back() << ": " << result.err;
        }
        EXPECT_TRUE(get("in.zz") == moduleStream(raster));
        EXPECT_TRUE(exists("in.png") && exists("in.tif"));
        EXPECT_FALSE(exists("planted-library-loaded")) << "the tool loaded a planted library";
        fs::remove(path("planted-library-loaded"));
    }
}

}  // namespace
