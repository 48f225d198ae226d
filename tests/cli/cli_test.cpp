// The command-line host imgdefl run as a person runs it: the built program in a
// fresh folder per test, with its standard streams as pipes, terminals or a
// full device. Every stream it writes must be the one the module makes of the
// raster (compressed again here through VorMain with other write sizes) and
// must decode with zlib and libdeflate; every failure must name the input and
// leave no output, partial or temporary, behind.
#include "tests/cli/cli_harness.h"
#include "tests/cli/image_shape.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {

using namespace cli_harness;


// --- naming conventions --------------------------------------------------------

TEST_F(Cli, WritesFileZzBesideEachInputAndKeepsTheInput) {
    // The three kinds of data differ in how well they compress, and the three paths in form: a
    // plain name, one in a subfolder and an absolute one.
    const Bytes a = rasterBytes(300000, 1), b = textBytes(70000), c = randomBytes(5000, 3);
    // Mode 0640 is neither the 0600 that mkstemp gives a file nor the 0644 that a umask of 022
    // leaves, so finding it on the output shows that it was copied from the input.
    put("a.rgb", a, 0640);
    put("sub/b.txt", b);
    put("c", c);
    // Taken before the run, to be compared with the times afterwards. The lambda lets the result
    // be const although stat fills it through a pointer.
    const struct stat before = [&] {
        struct stat st;
        stat(path("a.rgb").c_str(), &st);
        return st;
    }();

    // The input in sub shows that the output goes beside its input and not into the current
    // folder, which would give b.txt.zz at the top.
    const ToolResult result = run({"a.rgb", "sub/b.txt", path("c")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.empty());
    // The listing is compared whole, folders included, so a temporary file left behind fails the
    // test just as a missing output does.
    EXPECT_EQ(listing(), (Names{"a.rgb", "a.rgb.zz", "c", "c.zz", "sub", "sub/b.txt", "sub/b.txt.zz"}));
    expectStreamOf(get("a.rgb.zz"), a, "a.rgb");
    expectStreamOf(get("sub/b.txt.zz"), b, "sub/b.txt");
    expectStreamOf(get("c.zz"), c, "c, named by an absolute path");

    // The input is untouched and the output takes its permission bits.
    struct stat after, output;
    ASSERT_EQ(stat(path("a.rgb").c_str(), &after), 0);
    ASSERT_EQ(stat(path("a.rgb.zz").c_str(), &output), 0);
    EXPECT_TRUE(get("a.rgb") == a);
    // Equal bytes alone would not show an input that was rewritten with the same content; the
    // modification time, down to the nanosecond, does.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(output.st_mode & 0777, 0640u);
}

// Each case starts from the same folder and names the one file it may add. Expected streams are
// made beforehand by moduleStream, so the cases need no decoding of their own.
TEST_F(Cli, StandardStreamsAndNamedOutputs) {
    const Bytes a = rasterBytes(100000, 4), b = rasterBytes(20000, 5);
    put("a", a);
    put("b", b);
    const Bytes streamA = moduleStream(a), streamB = moduleStream(b);
    // Streams of several inputs follow each other with nothing between them, so the expected
    // output of two inputs is plain concatenation in the order of the command line.
    Bytes both = streamA;
    both.insert(both.end(), streamB.begin(), streamB.end());
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool stdinIsA;
        Bytes out;           // expected standard output
        const char *file;    // expected new file holding streamA, or null
    } cases[] = {
        {"no FILE: standard input to standard output", {}, true, streamA, nullptr},
        {"- is standard input", {"-"}, true, streamA, nullptr},
        {"-c writes standard output", {"-c", "a"}, false, streamA, nullptr},
        {"--stdout, two inputs: their streams in order", {"--stdout", "a", "b"}, false, both, nullptr},
        {"-c with - among the inputs", {"-c", "-", "b"}, true, both, nullptr},
        {"-o names the output", {"-o", "named.zz", "a"}, false, {}, "named.zz"},
        {"--output= names the output", {"--output=sub dir/n.zz", "a"}, false, {}, "sub dir/n.zz"},
        {"-o - is standard output", {"-o", "-", "a"}, false, streamA, nullptr},
        {"-o from standard input", {"-o", "in.zz", "-"}, true, {}, "in.zz"},
    };
    // Made once, before the loop, because the tool is not expected to create a missing folder for
    // -o. The space in the name shows that the whole rest of --output= is taken as the path.
    fs::create_directories(path("sub dir"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        if (c.stdinIsA) options.input = a;
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Compared through EXPECT_TRUE so that a mismatch prints a size, not many thousand bytes
        // of binary data.
        EXPECT_TRUE(result.out == c.out) << result.out.size() << " bytes on standard output";
        Names expected{"a", "b", "sub dir"};
        if (c.file != nullptr) {
            // The listing is in sorted order, so the new name must be sorted in: named.zz falls
            // between b and sub dir, and in.zz likewise.
            expected.push_back(c.file);
            std::sort(expected.begin(), expected.end());
            EXPECT_TRUE(get(c.file) == streamA);
        }
        EXPECT_EQ(listing(), expected);
        // The next case must find the folder as this one did; a file left here would appear in its
        // listing.
        if (c.file != nullptr) fs::remove(path(c.file));
    }
    // Decoded once by the independent decoders; the cases above compare bytes.
    expectStreamOf(streamA, a, "a");
}

// Standard input here has no file whose permission bits could be taken, so the output must get
// what an ordinary newly created file gets.
TEST_F(Cli, AnOutputMadeFromStandardInputTakesTheUmaskMode) {
    put("x", {});
    // umask can be read only by setting it, so it is set to 0 and put back at once. The tool
    // inherits the restored value, which the expectation below uses.
    const mode_t mask = umask(0);
    umask(mask);
    ToolOptions options;
    options.input = rasterBytes(1000, 6);
    ASSERT_EQ(run({"-o", "in.zz"}, options).exitCode, 0);
    struct stat st;
    ASSERT_EQ(stat(path("in.zz").c_str(), &st), 0);
    // With a umask of 022 this is 0666 & ~022 = 0644. An output that kept the 0600 of a mkstemp
    // temporary would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// --- existing outputs ----------------------------------------------------------------

TEST_F(Cli, AnExistingOutputIsReplacedOnlyWithForce) {
    // The two inputs differ, so a stream written under the wrong name cannot pass for the right
    // one.
    const Bytes a = rasterBytes(50000, 7), b = rasterBytes(40000, 8);
    put("a", a);
    put("b", b);
    // Neither text is a zlib stream, so what is found afterwards tells at once whether the output
    // was kept or replaced.
    put("b.zz", bytesOf("old"));
    put("out", bytesOf("old out"));

    // A skipped input is a warning, as gzip has it: exit status 2.
    ToolResult result = run({"a", "b"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "imgdefl: b: b.zz already exists; not overwritten (use -f)\n");
    EXPECT_TRUE(get("a.zz") == moduleStream(a)) << "the other input is still compressed";
    EXPECT_EQ(textOf(get("b.zz")), "old");

    // An output named by -o is held to the same rule as a derived one: naming it does not count as
    // leave to overwrite it.
    result = run({"-o", "out", "b"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(contains(result.err, "imgdefl: b: out already exists; not overwritten (use -f)")) << result.err;
    EXPECT_EQ(textOf(get("out")), "old out");

    result = run({"-f", "b"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(get("b.zz") == moduleStream(b));
    // The output out is made from a, not from b, so the check also tells that -o is followed under
    // --force.
    result = run({"--force", "-o", "out", "a"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(get("out") == moduleStream(a));
    EXPECT_EQ(listing(), (Names{"a", "a.zz", "b", "b.zz", "out"}));
    EXPECT_TRUE(get("a") == a && get("b") == b);
}

// The same output named twice in one run: with -j both jobs may be under way
// before either commits, and the one that finds the name taken at its commit
// is skipped as one that found it at its open, a warning, status 2. A large
// input keeps both jobs in flight together.
TEST_F(Cli, AnOutputTakenByAnotherJobOfTheRunIsAWarning) {
    // 3 << 20 is 3145728 bytes. Both jobs read the same file, so whichever commits first leaves
    // the same stream.
    const Bytes a = rasterBytes(3 << 20, 9);
    put("a", a);
    const Bytes stream = moduleStream(a);
    const std::string taken = "imgdefl: a: a.zz already exists; not overwritten (use -f)\n";
    // The second case is the plain run without -j, in which the second a meets the finished a.zz.
    // With a missing input among them the status is 1 and not 2: an error outweighs a warning. -q
    // takes the text away but leaves the status.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"-j", "2", "a", "a"}, 2, taken},
        {{"a", "a"}, 2, taken},
        {{"-q", "-j", "2", "a", "a"}, 2, ""},
        {{"-j", "3", "a", "missing", "a"}, 1, taken + "imgdefl: missing: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        // The two lines of the -j 3 case come in either order.
        std::string err = result.err;
        // If the line about the missing file came first, the text is rotated: what follows its
        // newline goes in front, the line itself behind. "M\nT\n" becomes "T\nM\n", the order in
        // the table. This relies on there being just two lines.
        if (err.starts_with("imgdefl: missing")) err = err.substr(err.find('\n') + 1) + err.substr(0, err.find('\n') + 1);
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(get("a.zz") == stream);
        EXPECT_EQ(listing(), (Names{"a", "a.zz"}));
        // With a.zz still there, both jobs of the next case would be skipped and the warning would
        // come twice.
        fs::remove(path("a.zz"));
    }
}

// -f gives leave to replace an output but not to do these three things, so they are errors with
// status 1, where an existing output without -f is a warning with status 2.
TEST_F(Cli, RefusesOutputsThatWouldDestroySomething) {
    const Bytes a = rasterBytes(10000, 9);
    put("a", a);
    fs::create_directories(path("dir"));
    // "./a" spells the input's name differently, so comparing the two names as text would miss it;
    // the refusal must rest on both being the same file.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-f", "-o", "a", "a"}, "imgdefl: a: the output a is the input itself"},
        {{"-f", "-o", "./a", "a"}, "imgdefl: a: the output ./a is the input itself"},
        {{"-f", "-o", "dir", "a"}, "imgdefl: a: the output dir is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(listing(), (Names{"a", "dir"}));
        // The listing cannot show an input that was truncated or overwritten in place, so its
        // bytes are compared too.
        EXPECT_TRUE(get("a") == a);
    }
}

// The same command runs twice with standard output on a terminal, first without and then with -f.
TEST_F(Cli, CompressedDataGoesToATerminalOnlyWithForce) {
    put("a", rasterBytes(2000, 10));
    ToolOptions terminal;
    terminal.out = Sink::TERMINAL;
    ToolResult result = run({"-c", "a"}, terminal);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(contains(result.err, "not written to a terminal")) << result.err;
    EXPECT_TRUE(result.out.empty());
    result = run({"-c", "-f", "a"}, terminal);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The bytes are not compared with the stream, since a terminal's output processing can change
    // some of them, such as newlines, on the way.
    EXPECT_FALSE(result.out.empty());
    EXPECT_EQ(listing(), (Names{"a"}));
}

// --- options ---------------------------------------------------------------------

TEST_F(Cli, HelpAndVersion) {
    for (const char *help : {"-h", "--help"}) {
        SCOPED_TRACE(help);
        // No file never-read exists. Status 0 and an empty standard error show that help is given
        // without opening the inputs.
        const ToolResult result = run({help, "never-read"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        const std::string text = textOf(result.out);
        // rfind with position 0 can match nowhere but at the start, so this is a test for a prefix
        // that does not search the rest of the text.
        EXPECT_EQ(text.rfind("Usage: imgdefl [OPTION]... [FILE]...\n", 0), 0u) << text;
        for (const char *option : {"--stdout", "--output", "--force", "--pnm", "--verify", "--jobs", "--quiet",
                                   "--verbose", "--help", "--version"})
            EXPECT_TRUE(contains(text, option)) << option;
    }
    // The tool's own version, then the module's, read from the resource data
    // it exports; without a module the tool still tells its own.
    const std::string own = "imgdefl " IMGDEFL_VERSION_STRING "\n";
    // A long option may be shortened as far as it stays unique. "--vers" fits --version alone,
    // while "--ver" would fit --verify and --verbose as well and is refused in the next test.
    for (const char *version : {"-V", "--version", "--vers"}) {
        SCOPED_TRACE(version);
        const ToolResult result = run({version});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(textOf(result.out),
                  own + "module " + IMGDEFL_MODULE_PATH + ": " IMGDEFL_VERSION_STRING " (" IMGDEFL_FILE_DESCRIPTION ")\n");
    }
    // -V must succeed even where the module cannot be loaded, whereas compressing with the same
    // --module is an error. The comparison stops after the path, as the loader's own reason
    // follows it.
    const ToolResult alone = run({"-V", "--module=/nonexistent/libimgdefl.so"});
    EXPECT_EQ(alone.exitCode, 0) << alone.err;
    EXPECT_EQ(textOf(alone.out).rfind(own + "module: none (cannot load module /nonexistent/libimgdefl.so", 0), 0u)
        << textOf(alone.out);
    EXPECT_EQ(listing(), Names{});
}

// Both inputs exist and can be read, so a refusal comes from the command line or the module and
// not from a or b. No new file may appear, not even for the input that a bad option follows.
TEST_F(Cli, BadCommandLinesAreRefusedBeforeAnyWork) {
    put("a", rasterBytes(1000, 11));
    put("b", rasterBytes(1000, 12));
    // Short options are read letter by letter: in "-c=x" the c is accepted and the next letter,
    // "=", is the unknown one, hence '-='. "-3" after -j is taken as its argument and refused for
    // its range, not read as an option. The runtime library loads but does not export VorMain,
    // which gives a message other than that of a module that cannot be loaded.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-o", "x.zz", "a", "b"}, "imgdefl: -o names the output of exactly one input"},
        {{"-o", "x.zz", "-c", "a"}, "imgdefl: -o and -c exclude each other"},
        {{"--bogus", "a"}, "imgdefl: unknown option '--bogus'"},
        {{"--ver", "a"}, "imgdefl: option '--ver' is ambiguous; it begins --verify --verbose --version"},
        {{"--pnm=1", "a"}, "imgdefl: option '--pnm' takes no argument"},
        {{"-c=x", "a"}, "imgdefl: unknown option '-='"},
        {{"--output"}, "imgdefl: option '--output' needs an argument"},
        {{"-Z", "a"}, "imgdefl: unknown option '-Z'"},
        {{"a", "-o"}, "imgdefl: option '-o' needs an argument"},
        {{"-j", "many", "a"}, "imgdefl: -j needs a number of jobs from 0 to 4096, not 'many'"},
        {{"-j", "-3", "a"}, "imgdefl: -j needs a number of jobs"},
        {{"--module=/nonexistent/libimgdefl.so", "a"}, "imgdefl: cannot load module /nonexistent/libimgdefl.so"},
        {{"--module=" IMGDEFL_RUNTIME_PATH, "a"}, "has no entry point VorMain"},
        // An empty output name, found before the input is compressed (it was
        // found by the rename after the job).
        {{"-o", "", "a"}, "imgdefl: -o needs the name of the output, not an empty one"},
        {{"-d", "--output=", "a"}, "imgdefl: -o needs the name of the output, not an empty one"},
        // An option of an image format without it would change nothing.
        {{"--strip-rows=4", "a"}, "imgdefl: --strip-rows shapes a TIFF; it goes only with --tiff"},
        {{"--png", "--tiff-predictor=none", "a"}, "imgdefl: --tiff-predictor shapes a TIFF; it goes only with --tiff"},
        {{"--png-filter=up", "a"}, "imgdefl: --png-filter shapes a PNG; it goes only with --png"},
        {{"--tiff", "--png-filter=up", "a"}, "imgdefl: --png-filter shapes a PNG; it goes only with --png"},
        {{"-d", "--png-filter=none", "a"}, "imgdefl: --png-filter shapes a PNG; it goes only with --png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.out.empty());
        // Several table entries hold just a part of the message, such as the one without the
        // library's path, so the text is searched and not compared whole.
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(listing(), (Names{"a", "b"}));
    }
}

TEST_F(Cli, VerboseReportsSizesRatioAndSpeedAndQuietSilencesWarnings) {
    const Bytes a = rasterBytes(100000, 13);
    put("a", a);
    ToolResult result = run({"-v", "--verify", "a"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The size is read from the file written, so the report is checked against what is on disk.
    const size_t compressed = get("a.zz").size();
    char ratio[32];
    // The ratio is the compressed size as a share of the original: 25000 bytes out of 100000 would
    // be told as 25.00%.
    snprintf(ratio, sizeof(ratio), "%.2f%%", 100.0 * double(compressed) / double(a.size()));
    // Sizes and ratio are fixed by the data, but the speed changes from run to run, so just its
    // form is matched. regex_match must cover the whole text, which rules out any further line.
    const std::regex line("a: 100000 -> " + std::to_string(compressed) + " bytes \\(" + std::string(ratio) +
                          "\\), [0-9]+\\.[0-9] MB/s, verified -> a\\.zz\n");
    EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;

    ToolOptions fromStdin;
    fromStdin.input = a;
    // With no FILE the report must name both ends in words, and it goes to standard error, since
    // the stream itself fills standard output.
    result = run({"--verbose"}, fromStdin);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.err, std::regex("standard input: 100000 -> [0-9]+ bytes \\([0-9.]+%\\), "
                                                        "[0-9.]+ MB/s -> standard output\n")))
        << result.err;

    // A netpbm file with a second image behind the first: a warning, silenced
    // by -q; status 2 either way, as every warning gives.
    Bytes image = bytesOf("P5 10 10 255\n");
    // A 10 by 10 image with one byte a sample has a raster of 100 bytes, so whatever follows these
    // is beyond the first image.
    const Bytes raster = rasterBytes(100, 14);
    image.insert(image.end(), raster.begin(), raster.end());
    // Seven bytes give the 7 in the expected warning. They need not form an image, for they are
    // counted and not parsed.
    image.insert(image.end(), 7, 'x');
    put("two.pgm", image);
    result = run({"--pnm", "two.pgm"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "imgdefl: two.pgm: warning: 7 bytes after the raster are not compressed\n");
    // The first run wrote two.pgm.zz in spite of its status 2. Without -f this run would skip the
    // input because of that file, also quietly and with status 2, and the test could not tell the
    // two apart.
    result = run({"--pnm", "-f", "-q", "two.pgm"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "");
    expectStreamOf(get("two.pgm.zz"), raster, "the first image's raster");
    // -q leaves failures to be told.
    result = run({"-q", "missing"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: missing: No such file or directory\n");
}

TEST_F(Cli, AProgressLineShowsOnlyOnATerminalForALargeInput) {
    // 16 << 20 is 16777216 bytes, shown in decimal megabytes as the 16.8 MB looked for below.
    const Bytes big(16u << 20, 0x40);
    put("big", big);
    put("small", rasterBytes(100000, 15));
    // Against the first case, each of the others changes one thing: the kind of standard error,
    // -q, or the input. -f is needed since big.zz stays from one case to the next.
    const struct {
        const char *what;
        std::vector<std::string> args;
        Sink err;
        bool progress;
    } cases[] = {
        {"large input, terminal", {"-f", "big"}, Sink::TERMINAL, true},
        {"large input, pipe", {"-f", "big"}, Sink::PIPE, false},
        {"large input, terminal, -q", {"-f", "-q", "big"}, Sink::TERMINAL, false},
        {"small input, terminal", {"-f", "small"}, Sink::TERMINAL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        options.err = c.err;
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The line begins with a carriage return, which lets each new state overwrite the last one
        // on the same terminal row.
        EXPECT_EQ(contains(result.err, "\rimgdefl: big: "), c.progress) << result.err;
        EXPECT_EQ(contains(result.err, "% of 16.8 MB"), c.progress) << result.err;
        // The line is erased when the job ends, so that nothing of it stays.
        if (c.progress) {
            // The four characters are a carriage return, escape, "[" and "K": back to the first
            // column, then erase to the end of the row.
            EXPECT_TRUE(result.err.size() >= 4 && result.err.substr(result.err.size() - 4) == "\r\033[K");
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

// --- netpbm input --------------------------------------------------------------

TEST_F(Cli, PnmInputCompressesOnlyTheRaster) {
    // Raster sizes follow the netpbm rules. Rows of a P4 are padded to whole bytes: 1001 pixels
    // take 126 bytes, times 40 rows is 5040. A maxval above 255 takes two bytes a sample, so 4095
    // counts as 16-bit: 100 x 70 x 3 x 2 = 42000. In the same way ga16.pam has 99 x 101 x 2 x 2 =
    // 39996.
    const struct {
        const char *name;
        std::string header;
        size_t rasterSize;
        const char *shape;  // as -v describes it
    } cases[] = {
        {"bits.pbm", "P4\n# a comment\n1001 40\n", 126 * 40, "P4 1001x40x1 1-bit"},
        {"grey.pgm", "P5 300 200 255\n", 60000, "P5 300x200x1 8-bit"},
        {"grey16.pgm", "P5\n300 200\n65535\n", 120000, "P5 300x200x1 16-bit"},
        {"rgb.ppm", "P6 256 256 255\n", 196608, "P6 256x256x3 8-bit"},
        {"rgb16.ppm", "P6 100 70 4095\n", 42000, "P6 100x70x3 16-bit"},
        {"rgba.pam", "P7\nWIDTH 200\nHEIGHT 150\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 120000,
         "P7 200x150x4 8-bit"},
        {"ga16.pam", "P7\nWIDTH 99\nHEIGHT 101\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", 39996,
         "P7 99x101x2 16-bit"},
    };
    // A new seed for each case gives it data of its own.
    uint32_t seed = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes raster = rasterBytes(c.rasterSize, seed++);
        const Bytes file = netpbmFile(c.header, raster);
        put(c.name, file);
        ToolResult result = run({"--pnm", "--verify", "-v", c.name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Just the beginning is compared: the size told must be that of the raster, without the
        // header. The compressed size and speed that follow are left open.
        EXPECT_EQ(result.err.rfind(std::string(c.name) + ": " + c.shape + ", raster " + std::to_string(c.rasterSize) +
                                       " -> ",
                                   0),
                  0u)
            << result.err;
        // The stream must decode to the raster alone; a header compressed along with it would show
        // as extra bytes in front.
        expectStreamOf(get(std::string(c.name) + ".zz"), raster, c.name);

        ToolOptions fromStdin;
        fromStdin.input = file;
        result = run({"--pnm"}, fromStdin);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The same file through a pipe must give the same stream, though the tool can neither ask
        // a pipe for its size nor seek in it.
        EXPECT_TRUE(result.out == get(std::string(c.name) + ".zz")) << "from standard input";
    }
}

// The shape of a raw raster is not in its file, so the table supplies it by file name. In
// photo.bilevel a row of 2822 pixels takes 353 bytes, since 2822 / 8 is 352.75 and rows are padded
// to whole bytes.
TEST_F(Cli, PnmInputOfRealPhotographs) {
    // The test rasters, each wrapped in the header a netpbm tool would give it.
    const struct {
        const char *file;
        std::string header;
        size_t rasterSize;
    } images[] = {
        {"photo.rgb", "P6\n741 1000\n255\n", 741u * 1000 * 3},
        {"photo.grey", "P5\n512 2048\n255\n", 512u * 2048},
        {"photo.rgba", "P7\nWIDTH 512\nHEIGHT 1024\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
         512u * 1024 * 4},
        {"photo.bilevel", "P4\n2822 2822\n", 353u * 2822},
    };
    const std::vector<std::string> corpus = rasterCorpus();
    size_t seen = 0;
    for (const std::string &source : corpus) {
        for (const auto &image : images) {
            // The corpus may hold rasters that the table does not describe; without a known shape
            // no header can be written for them.
            if (fs::path(source).filename() != image.file) continue;
            SCOPED_TRACE(source);
            const Bytes raster = readFile(source);
            // Checked before the header is put on, because a wrong size would otherwise appear as
            // a truncated raster or as trailing bytes, far from the cause.
            ASSERT_EQ(raster.size(), image.rasterSize) << "the test raster changed its shape";
            const std::string name = std::string(image.file) + ".pnm";
            put(name, netpbmFile(image.header, raster));
            const ToolResult result = run({"--pnm", "--verify", name});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            expectStreamOf(get(name + ".zz"), raster, name);
            seen++;
        }
    }
    // Without this count the test would pass having compressed nothing, if the corpus were empty
    // or its files renamed.
    EXPECT_EQ(seen, std::size(images));
}

// The cases fail at successive stages: the magic, the range of a value, a line that is missing,
// and last the raster behind a good header.
TEST_F(Cli, AMalformedPnmHeaderIsAnErrorThatSaysWhatIsWrong) {
    // short.ppm is one byte short: 4 x 4 pixels of 3 bytes need 48, and 47 are given. In deep.pgm
    // the maxval 70000 is above 65535, the largest that fits a two-byte sample.
    const struct {
        const char *name;
        std::string file;
        const char *message;
    } cases[] = {
        {"text.pgm", "P2 2 2 255\n1 2 3 4\n", "bad netpbm image: bad magic: P2 is a plain (text) netpbm format"},
        {"png.ppm", "\x89PNG\r\n", "bad netpbm image: bad magic: not a netpbm image"},
        {"zero.ppm", "P6 0 4 255\n", "bad netpbm image: width 0 out of range"},
        {"deep.pgm", "P5 4 4 70000\n", "bad netpbm image: maxval 70000 out of range (1 to 65535)"},
        {"short.ppm", "P6 4 4 255\n" + std::string(47, 'x'),
         "bad netpbm image: raster truncated: expected 48 bytes, got 47"},
        {"nodepth.pam", "P7\nWIDTH 2\nHEIGHT 2\nMAXVAL 255\nENDHDR\n",
         "bad netpbm image: missing depth (no DEPTH line)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.name, bytesOf(c.file));
        const ToolResult result = run({"--pnm", c.name});
        EXPECT_EQ(result.exitCode, 1);
        // The message must begin with the input's name; text after the stated reason is allowed.
        EXPECT_EQ(result.err.rfind(std::string("imgdefl: ") + c.name + ": " + c.message, 0), 0u) << result.err;
        EXPECT_FALSE(exists(std::string(c.name) + ".zz"));
        EXPECT_TRUE(get(c.name) == bytesOf(c.file));
    }
    // The loop put one file for each case and removed none, so the folder must hold just that
    // many.
    EXPECT_EQ(listing().size(), std::size(cases)) << "no temporary file is left";
}

// --- failures --------------------------------------------------------------------

TEST_F(Cli, InputsThatCannotBeReadAreReportedByName) {
    put("a", rasterBytes(1000, 30));
    fs::create_directories(path("dir"));
    // Root may read a file whatever its permission bits say, so the case of the unreadable file
    // would not fail there and is left out.
    const bool root = geteuid() == 0;
    if (!root) put("locked", rasterBytes(1000, 31), 0);
    // A named type, since the cases go into a vector that may grow by one; the tables elsewhere in
    // these tests are fixed arrays.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int exitCode;  // 2: skipped with a warning, as gzip does
    };
    // /proc/self/mem is given an -o because its derived output would lie in /proc. The message for
    // nowhere/a.zz shows that the temporary file is made in the folder of the output, not in a
    // common one.
    std::vector<Case> cases = {
        {{"missing"}, "imgdefl: missing: No such file or directory", 1},
        {{"dir"}, "imgdefl: dir: is a directory", 2},
        // Reading a process's memory at address 0 fails even for root.
        {{"-o", "mem.zz", "/proc/self/mem"}, "imgdefl: /proc/self/mem: read failed: Input/output error", 1},
        {{"-o", "nowhere/a.zz", "a"},
         "imgdefl: a: cannot create a temporary file in nowhere: No such file or directory", 1},
    };
    if (!root) cases.push_back({{"locked"}, "imgdefl: locked: Permission denied", 1});
    // Taken once all inputs are in place, so it holds for root too, where there is no locked file.
    const Names before = listing();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Compared whole: the failure is told once, in one line, with nothing else on standard
        // error.
        EXPECT_EQ(result.err, c.message + "\n");
        EXPECT_EQ(listing(), before);
    }

    // One input that fails does not stop the others.
    put("b", rasterBytes(1000, 32));
    // The missing input stands in the middle, so b.zz can exist only if the run went on after the
    // error.
    const ToolResult result = run({"a", "missing", "b"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: missing: No such file or directory\n");
    EXPECT_TRUE(exists("a.zz") && exists("b.zz"));
}

// Each failure is tried twice, over an existing file and to standard output, because the two leave
// different traces: a damaged or lost old output, or bytes already sent that cannot be taken back.
TEST_F(Cli, AFailingJobLeavesNoOutputAndTellsTheUnpackedStatus) {
    const std::string zipText = std::string("(") + IMGDEFL_TEXT_4702 + ")";
    // The upper half of a status is the code as a signed 16-bit number and the lower half the
    // filter id. 0xEE6C is 61036, less 65536 gives -4500; 0xEDA2 is 60834, which gives -4702; 0001
    // is filter id 1. The message must tell the number both raw and unpacked.
    const struct {
        const char *what;
        const char *failAllocation;  // the runtime stand-in's failure control, or null
        size_t inputSize;
        std::string message;
    } cases[] = {
        {"no memory at the start", "1", 1000,
         "MSG_START failed: status 0xEE6C0001: code -4500 ERR_OUT_OF_MEMORY, filter id 1"},
        // The window is the first block that the engine takes, at the first write.
        {"no memory for the window", "3+", 200000,
         "MSG_WRITE failed (write at raster byte 0): status 0xEDA20001: code -4702 ERR_ZIP_COMPRESSION, filter id 1 " +
             zipText},
        // An input shorter than one block is coded by the finish.
        {"no memory for the final block", "4+", 1000,
         "MSG_FINISH failed: status 0xEDA20001: code -4702 ERR_ZIP_COMPRESSION, filter id 1 " + zipText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes input = rasterBytes(c.inputSize, 33);
        put("in", input);
        put("in.zz", bytesOf("old"));
        // The failure control goes to the tool through its environment, so the test process itself
        // is not affected. Both runs of a case share it.
        ToolOptions options;
        if (c.failAllocation != nullptr)
            options.env.push_back(std::string("IMGDEFL_TEST_FAIL_ALLOCATION=") + c.failAllocation);

        // Over an existing output, which stays as it was.
        ToolResult result = run({"-f", "in"}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err.rfind("imgdefl: in: " + c.message, 0), 0u) << result.err;
        // -f allows the old file to be replaced by a finished one; a job that fails before that
        // must not have touched it.
        EXPECT_EQ(textOf(get("in.zz")), "old");
        EXPECT_EQ(listing(), (Names{"in", "in.zz"}));
        EXPECT_TRUE(get("in") == input);

        // To standard output: nothing at all.
        result = run({"-c", "in"}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err.rfind("imgdefl: in: " + c.message, 0), 0u) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
}

TEST_F(Cli, OutputsThatCannotBeWrittenAreReported) {
    put("a", rasterBytes(100000, 34));
    ToolOptions full;
    // Stands for standard output on a device with no room, where writes fail with ENOSPC, the "No
    // space left on device" expected below.
    full.out = Sink::FULL_DEVICE;
    ToolResult result = run({"-c", "a"}, full);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: a: cannot write standard output: No space left on device\n");

    // A file that outgrows the size limit while the job runs: the tool refuses
    // the filter's next piece, the job ends, and the partial file goes.
    put("r", randomBytes(3u << 20, 35));
    put("r.zz", bytesOf("old"));
    ToolOptions limited;
    // The limit lets the stream of a through but not that of r: random data hardly shrinks, so 3
    // MiB of it goes far beyond 100000 bytes. The message expected is the text of EFBIG.
    limited.fileSizeLimit = 100000;
    result = run({"-f", "a", "r"}, limited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: r: cannot write r.zz: File too large\n");
    // a.zz is there because the failure of r does not undo the input before it; r.zz is the old
    // file, as the next line checks.
    EXPECT_EQ(listing(), (Names{"a", "a.zz", "r", "r.zz"}));
    EXPECT_EQ(textOf(get("r.zz")), "old");
}

// An interrupted tool removes its temporary output and dies of the signal, as
// a shell expects; an output that existed before is left as it was.
TEST_F(Cli, AnInterruptedJobLeavesNoPartialOutput) {
    // Standard input held open stalls the job waiting for more, while a large file keeps it busy
    // computing. The signal must end it in both states, with and without an old output at stake.
    const struct {
        int signal;
        bool existing;  // out.zz exists before, and -f is given
        bool fromFile;  // a large file under way, else standard input held open
    } cases[] = {
        {SIGINT, false, false}, {SIGINT, true, false}, {SIGTERM, false, false},
        {SIGHUP, true, false},  {SIGINT, false, true}, {SIGTERM, true, true},
    };
    // 64 MiB, so that the job is still running when the signal arrives shortly after its temporary
    // file appears. It is put once and is part of the expected listing in each case.
    put("large", Bytes(64u << 20, 0x11));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", over an existing output" : "") +
                     (c.fromFile ? ", from a file" : ", from standard input"));
        Names expected{"large"};
        if (c.existing) {
            put("out.zz", bytesOf("old"));
            expected.push_back("out.zz");
        }
        // -f is inserted in front, as it applies only to the cases with an existing output;
        // without it those would be skipped before any temporary file was made.
        std::vector<std::string> args{"-o", "out.zz", c.fromFile ? "large" : "-"};
        if (c.existing) args.insert(args.begin(), "-f");
        ToolOptions options;
        // As long as the writing end stays open the tool sees no end of input, so it cannot finish
        // before the signal comes, however fast it is.
        options.keepStdinOpen = true;
        options.input = c.fromFile ? Bytes() : rasterBytes(100000, 35);
        // Started as a Tool and not through run, since the test needs the process id while the
        // tool is still working.
        Tool tool(dir_, args, options);
        // The temporary output exists once the tool has begun the job.
        ASSERT_TRUE(waitForTemporaryOf("out.zz")) << "no temporary output appeared";
        ASSERT_EQ(kill(tool.pid(), c.signal), 0);
        const ToolResult result = tool.collect();
        // The process must have been ended by the signal itself, which a shell can tell from an
        // ordinary exit with a status.
        EXPECT_EQ(result.signal, c.signal) << "exit " << result.exitCode << ": " << result.err;
        EXPECT_EQ(listing(), expected);
        if (c.existing) {
            EXPECT_EQ(textOf(get("out.zz")), "old");
        }
        // Without an old output there is nothing to remove, and fs::remove then just returns
        // false. With one, the name must be free again for a next case without -f.
        fs::remove(path("out.zz"));
    }
}

// --- several inputs at once ---------------------------------------------------------

TEST_F(Cli, ManyInputsOnSeveralThreadsGiveTheOneAtATimeStreams) {
    // Sizes around the block and piece boundaries, and data of every kind.
    const size_t sizes[] = {1, 100, 8191, 8192, 32768, 32769, 65535, 65536, 100000, 250000, 600000, 1u << 20};
    std::vector<Bytes> inputs;
    Names names;
    for (size_t i = 0; i < std::size(sizes); i++) {
        // The kinds take turns by index: 1 byte of raster, 100 of text, 8191 random, 8192 of
        // raster and so on. The seed 40 + i makes the data differ between inputs of the same kind.
        const Bytes data = i % 3 == 0 ? rasterBytes(sizes[i], uint32_t(40 + i))
                           : i % 3 == 1 ? textBytes(sizes[i])
                                        : randomBytes(sizes[i], uint32_t(40 + i));
        inputs.push_back(data);
        names.push_back("in" + std::to_string(i));
        // Two copies in separate folders, so that the outputs of the parallel run and of the
        // single runs stand side by side and neither run finds the other's files in its way.
        put("par/" + names.back(), data);
        put("seq/" + names.back(), data);
    }

    // One at a time, one run each.
    Bytes concatenated;
    for (const std::string &name : names) {
        const ToolResult result = run({"seq/" + name});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Bytes stream = get("seq/" + name + ".zz");
        // Collected in the order of the names, this is what the parallel run with -c has to write.
        concatenated.insert(concatenated.end(), stream.begin(), stream.end());
    }
    // All at once on four threads, to files and to standard output.
    std::vector<std::string> args{"-j", "4", "--verify"};
    for (const std::string &name : names) args.push_back("par/" + name);
    ToolResult result = run(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The first two arguments, "-j" and "4", become "--jobs=4" and "-c"; --verify and the inputs
    // stay in their places. The streams written by the first run are not in the way, as this one
    // writes no files.
    args[0] = "--jobs=4";
    args[1] = "-c";
    result = run(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The inputs grow in size, so jobs end at different times; a stream that is ready early has to
    // wait for those before it.
    EXPECT_TRUE(result.out == concatenated) << "the streams on standard output are those of the inputs in order";

    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        const Bytes stream = get("par/" + names[i] + ".zz");
        EXPECT_TRUE(stream == get("seq/" + names[i] + ".zz"));
        expectStreamOf(stream, inputs[i], names[i]);
    }
}

// --- decompressing and testing -------------------------------------------------------

// The empty stream, as any zlib writes it for no byte.
const Bytes EMPTY_ZLIB_STREAM{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

// Builds both inputs of several streams and the data expected from them, since decoding streams
// one after another gives their data one after another.
Bytes joined(const Bytes &a, const Bytes &b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST_F(Cli, DecompressGivesBackEachInputBesideItsStream) {
    const Bytes a = rasterBytes(300000, 40), b = textBytes(90000);
    put("a", a, 0640);
    put("sub/b", b);
    ASSERT_EQ(run({"a", "sub/b"}).exitCode, 0);
    const Bytes aStream = get("a.zz"), bStream = get("sub/b.zz");
    // The originals go, or -d would find its output names taken and skip both inputs.
    fs::remove(path("a"));
    fs::remove(path("sub/b"));

    // -d stands twice, once between the inputs: options and inputs may be mixed, and giving the
    // mode again in its long form changes nothing.
    ToolResult result = run({"-d", "a.zz", "--decompress", "sub/b.zz"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(listing(), (Names{"a", "a.zz", "sub", "sub/b", "sub/b.zz"}));
    EXPECT_TRUE(get("a") == a);
    EXPECT_TRUE(get("sub/b") == b);
    EXPECT_TRUE(get("a.zz") == aStream && get("sub/b.zz") == bStream) << "the streams are kept as they were";
    struct stat st;
    ASSERT_EQ(stat(path("a").c_str(), &st), 0);
    // The bits have passed through two runs, from a to a.zz and from there to the new a, so losing
    // them in either one shows here.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the output takes the input's permission bits";
}

TEST_F(Cli, DecompressAndTestWriteOnlyWhereTheyAreTold) {
    const Bytes a = rasterBytes(200000, 41), b = randomBytes(30000, 42);
    put("a", a);
    put("b", b);
    // What -c A B writes: two streams, one after the other.
    ToolResult made = run({"-c", "a", "b"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The input with two streams comes from the tool itself, so the cases also check that -d
    // undoes what -c writes for several inputs.
    put("ab.zz", made.out);
    ASSERT_EQ(run({"a"}).exitCode, 0);
    put("empty.zz", EMPTY_ZLIB_STREAM);
    const Bytes ab = joined(a, b);
    const Names before{"a", "a.zz", "ab.zz", "b", "empty.zz"};
    // Where no file is expected, the listing must equal the one before. In the case of the empty
    // stream the two look alike at first sight, but there a new file of no bytes has to appear.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *stdinFile;  // standard input's bytes, or null
        Bytes out;              // expected standard output
        const char *file;       // the expected new file, or null
        Bytes fileBytes;
    } cases[] = {
        {"-c", {"-d", "-c", "a.zz"}, nullptr, a, nullptr, {}},
        {"two streams in one input", {"-dc", "ab.zz"}, nullptr, ab, nullptr, {}},
        {"inputs one after another", {"-dc", "a.zz", "ab.zz", "empty.zz"}, nullptr, joined(a, ab), nullptr, {}},
        {"standard input", {"-d"}, "ab.zz", ab, nullptr, {}},
        {"- is standard input", {"-d", "-"}, "a.zz", a, nullptr, {}},
        {"-o names the output", {"-d", "-o", "out", "ab.zz"}, nullptr, {}, "out", ab},
        {"-o - is standard output", {"-d", "-o", "-", "a.zz"}, nullptr, a, nullptr, {}},
        {"the empty stream gives an empty file", {"-d", "empty.zz"}, nullptr, {}, "empty", {}},
        {"-o into a device, no -f needed", {"-d", "-o", "/dev/null", "ab.zz"}, nullptr, {}, nullptr, {}},
        {"-t writes nothing", {"-t", "a.zz", "ab.zz", "empty.zz"}, nullptr, {}, nullptr, {}},
        {"-t over standard input, even with -c", {"--test", "-c"}, "ab.zz", {}, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        // The file's content is fed through standard input, so the tool learns no name from which
        // an output could be derived; the decoded bytes then go to standard output.
        if (c.stdinFile != nullptr) options.input = get(c.stdinFile);
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out == c.out) << result.out.size() << " bytes on standard output, not " << c.out.size();
        Names expected = before;
        if (c.file != nullptr) {
            expected.push_back(c.file);
            std::sort(expected.begin(), expected.end());
            EXPECT_TRUE(get(c.file) == c.fileBytes) << get(c.file).size() << " bytes in " << c.file;
        }
        EXPECT_EQ(listing(), expected);
        // Frees the names out and empty, so that no later case finds its output already there or
        // an extra file in the listing.
        if (c.file != nullptr) fs::remove(path(c.file));
    }
    // Decoding to /dev/null must write into the device. Committing by a rename, as for an ordinary
    // output, could put a regular file in its place when the tests run as root.
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is still a device";

    // Short options may be joined: -tv is -t and -v. The count covers both streams of the input,
    // and the sizes are those of the whole file and of all data decoded, 200000 + 30000 = 230000
    // bytes.
    const ToolResult tested = run({"-tv", "ab.zz"});
    EXPECT_EQ(tested.exitCode, 0);
    // -v lines begin with the input's name, as compression's do.
    EXPECT_EQ(tested.err, "ab.zz: OK, " + std::to_string(get("ab.zz").size()) + " -> " +
                              std::to_string(ab.size()) + " bytes, 2 streams\n");
    const ToolResult verbose = run({"-d", "-v", "-o", "out", "a.zz"});
    EXPECT_EQ(verbose.exitCode, 0);
    // One stream is told in the singular, "1 stream", against "2 streams" above.
    EXPECT_EQ(verbose.err, "a.zz: " + std::to_string(get("a.zz").size()) + " -> " +
                               std::to_string(a.size()) + " bytes, 1 stream -> out\n");
}

// Each broken input is run in every way that -d and -t can be told to work, and the same message,
// with the same byte position, must come from all of them.
TEST_F(Cli, ABrokenStreamIsAnErrorAtItsByteAndLeavesNoOutput) {
    const Bytes a = rasterBytes(300000, 43);
    put("a", a);
    ASSERT_EQ(run({"a"}).exitCode, 0);
    const Bytes stream = get("a.zz");
    // Both names go, so that the listing in the loop holds nothing but the files put there.
    fs::remove(path("a"));
    fs::remove(path("a.zz"));
    const size_t n = stream.size();
    Bytes badCheck = stream;
    // A zlib stream ends in four bytes of Adler-32, at n - 4 to n - 1. The flipped bit is in the
    // third of them, yet the message tells n - 4, where the check begins.
    badCheck[n - 2] ^= 0x40;
    // A match before the first byte exists: a fixed-Huffman block whose first
    // symbol is length 3, distance 1; the distance code ends in byte 3.
    const Bytes tooFarBack{0x78, 0x9C, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    // Positions count from the start of the input, not of the stream. A second stream cut after
    // 5000 bytes ends at n + 5000, and its own start, byte n, is told as well. Without its last
    // byte a single stream ends at n - 1.
    const struct {
        const char *what;
        Bytes input;
        std::string message;
    } cases[] = {
        {"truncated", Bytes(stream.begin(), stream.end() - 1),
         "truncated: the input ends at byte " + std::to_string(n - 1) + " inside zlib stream"},
        {"the second stream truncated", joined(stream, Bytes(stream.begin(), stream.begin() + 5000)),
         "truncated: the input ends at byte " + std::to_string(n + 5000) + " inside zlib stream 2 (from byte " +
             std::to_string(n) + ")"},
        {"a wrong Adler-32", badCheck,
         "corrupt zlib stream: incorrect data check at byte " + std::to_string(n - 4)},
        {"corrupt deflate data", tooFarBack, "corrupt zlib stream: invalid distance too far back at byte 3"},
        {"trailing garbage", joined(stream, bytesOf("junk\n")),
         "trailing garbage at byte " + std::to_string(n) +
             ": the bytes after zlib stream 1 do not begin another zlib stream"},
        {"not zlib at all", bytesOf("plain text\n"), "not a zlib stream (incorrect header check at byte 0)"},
        {"an empty file", {}, "truncated: the input is empty, no zlib stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put("x.zz", c.input);
        put("old.zz", c.input);
        put("old", bytesOf("old"));
        const Names before{"old", "old.zz", "x.zz"};
        // old.zz has the name old, already present, as its output, so that run shows what -f does
        // to an existing file when the decoding fails. The others would create x or out, or write
        // to standard output.
        const struct {
            std::vector<std::string> args;
            const char *name;
        } runs[] = {
            {{"-d", "x.zz"}, "x.zz"},
            {{"-t", "x.zz"}, "x.zz"},
            {{"-d", "-o", "out", "x.zz"}, "x.zz"},
            {{"-d", "-f", "old.zz"}, "old.zz"},  // the existing output stays as it was
            {{"-dc", "x.zz"}, "x.zz"},
        };
        for (const auto &r : runs) {
            SCOPED_TRACE(r.args[0] + " " + r.args[1]);
            const ToolResult result = run(r.args);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.err, std::string("imgdefl: ") + r.name + ": " + c.message + "\n");
            // Neither x nor out may appear, and the broken input itself stays.
            EXPECT_EQ(listing(), before);
            EXPECT_EQ(textOf(get("old")), "old");
        }
        // From standard input the same, told of standard input.
        ToolOptions options;
        options.input = c.input;
        const ToolResult result = run({"-d"}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "imgdefl: standard input: " + c.message + "\n");
    }
}

// A fault ends an input, but what decoded before it has gone out where the
// output streams (standard output, a special target): all of it, in order, and
// the next input's bytes after it, as gzip writes the members before a bad
// one. Decoded bytes were held in a 64 KiB gathering buffer that a fault threw
// away.
TEST_F(Cli, WhatDecodedBeforeAFaultIsWrittenToStandardOutput) {
    // The 100000 and 70000 bytes are modest, while the 3390000 of big are many times 64 KiB, so
    // both a short tail and a long run of decoded data are covered.
    const Bytes a = rasterBytes(100000, 46), big = rasterBytes(3390000, 47), b = textBytes(70000);
    put("a", a);
    put("big", big);
    put("b", b);
    ASSERT_EQ(run({"a", "big", "b"}).exitCode, 0);
    const Bytes aStream = get("a.zz"), bStream = get("b.zz");
    Bytes bBadCheck = bStream;
    // Changes the last byte of the Adler-32 alone. The deflate data before it is whole, so all of
    // b is still expected in the output.
    bBadCheck.back() ^= 0x01;
    // A good stream, then a header whose block is invalid; a large stream with
    // junk behind it; a good stream, then one whose Adler-32 is wrong, all of
    // whose data zlib has decoded when it finds the check wrong.
    put("a_broken.zz", joined(aStream, Bytes{0x78, 0x9C, 0xFF, 0xFF}));
    put("big_junk.zz", joined(get("big.zz"), bytesOf("junk")));
    put("a_b_badcheck.zz", joined(aStream, bBadCheck));
    // The originals go, and big.zz with them; a.zz and b.zz stay, since one case reads them as
    // good inputs after broken ones.
    for (const char *name : {"a", "big", "b", "big.zz"}) fs::remove(path(name));
    const Names before = listing();
    // In the case of four inputs, two are faulty: big with junk behind it gives all of big, b.zz
    // follows whole, a_broken.zz gives the a before its fault, and a.zz another a. Hence big, b,
    // a, a. A relative order broken by a fault, or a run stopped by one, would show.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *stdinFile;
        Bytes out;
    } cases[] = {
        {"a bad stream after a good one", {"-dc", "a_broken.zz"}, nullptr, a},
        {"junk after a large stream", {"-dc", "big_junk.zz"}, nullptr, big},
        {"a wrong check after a good stream", {"-dc", "a_b_badcheck.zz"}, nullptr, joined(a, b)},
        {"the next input after a fault", {"-dc", "big_junk.zz", "b.zz", "a_broken.zz", "a.zz"}, nullptr,
         joined(joined(big, b), joined(a, a))},
        {"standard input", {"-d"}, "big_junk.zz", big},
        {"-o -", {"-d", "-o", "-", "a_b_badcheck.zz"}, nullptr, joined(a, b)},
        {"-o /dev/stdout, written in place", {"-d", "-o", "/dev/stdout", "big_junk.zz"}, nullptr, big},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        if (c.stdinFile != nullptr) options.input = get(c.stdinFile);
        const ToolResult result = run(c.args, options);
        // The status is 1 although data was written, and it stays 1 where good inputs follow the
        // bad one.
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "corrupt zlib stream") || contains(result.err, "trailing garbage"))
            << result.err;
        // Both directions count: bytes missing before the fault fail this, and so do any written
        // beyond it.
        EXPECT_TRUE(result.out == c.out) << result.out.size() << " bytes on standard output, not " << c.out.size();
        EXPECT_EQ(listing(), before);
    }
}

// What can be left alone is skipped with status 2: an output that exists, or a name without .zz,
// from which no output name can be derived. Naming the input as its own output, or an input that
// is missing, is an error with status 1.
TEST_F(Cli, DecompressSkipsWithAWarningWhatItMustNotTouch) {
    const Bytes a = rasterBytes(20000, 44);
    put("a", a);
    ASSERT_EQ(run({"a"}).exitCode, 0);
    // The original is replaced by other content, so that both keeping it and, at the end,
    // restoring it can be seen.
    put("a", bytesOf("old"));
    put("plain", bytesOf("plain"));
    put("bad.zz", bytesOf("bad"));
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"-d", "a.zz"}, 2, "imgdefl: a.zz: a already exists; not overwritten (use -f)\n"},
        {{"-d", "plain"}, 2, "imgdefl: plain: unknown suffix, not .zz; ignored\n"},
        {{"-d", "-q", "plain"}, 2, ""},
        // An error outweighs a warning.
        {{"-d", "plain", "bad.zz"}, 1,
         "imgdefl: plain: unknown suffix, not .zz; ignored\n"
         "imgdefl: bad.zz: not a zlib stream (incorrect header check at byte 0)\n"},
        {{"-d", "-o", "a.zz", "a.zz"}, 1, "imgdefl: a.zz: the output a.zz is the input itself\n"},
        {{"-d", "missing.zz"}, 1, "imgdefl: missing.zz: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        // None of these runs may change the folder, so the cases share it without any cleaning up
        // between them.
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(listing(), (Names{"a", "a.zz", "bad.zz", "plain"}));
        EXPECT_EQ(textOf(get("a")), "old");
    }
    // The first case again, now with -f: the old text gives way to the decoded raster.
    const ToolResult result = run({"-d", "-f", "a.zz"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(get("a") == a);
}

TEST_F(Cli, DecodedBytesThatCannotBeWrittenAreAnError) {
    put("a", rasterBytes(200000, 45));
    ASSERT_EQ(run({"a"}).exitCode, 0);
    // Frees the name a for the last run, which would otherwise skip the input instead of reaching
    // the size limit.
    fs::remove(path("a"));
    ToolOptions full;
    full.out = Sink::FULL_DEVICE;
    ToolResult result = run({"-dc", "a.zz"}, full);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: a.zz: cannot write standard output: No space left on device\n");
    // The device is opened by its path and written without -f, although it exists. The message
    // names the path given, where the run before says standard output.
    result = run({"-d", "-o", "/dev/full", "a.zz"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: a.zz: cannot write /dev/full: No space left on device\n");
    // A file beyond the size limit: no partial output stays.
    ToolOptions limited;
    // The stream decodes to 200000 bytes, twice the limit, so the write fails partway with part of
    // the output on disk.
    limited.fileSizeLimit = 100000;
    result = run({"-d", "a.zz"}, limited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: a.zz: cannot write a: File too large\n");
    EXPECT_EQ(listing(), (Names{"a.zz"}));
}

// The help text is the list the two documents are held to. An option added to the help and missing
// from either one fails here by name.
TEST_F(Cli, TheManualPageAndTheReadmeNameEveryOptionOfTheHelp) {
    const ToolResult help = run({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    // The options are the dash words at the start of the help's option lines.
    std::vector<std::string> options;
    // Two forms of line are known: two spaces, a short option, a comma and the long one, or six
    // spaces and a long option alone. The first fills groups 1 and 2, the second group 3. Dash
    // words inside a description do not match, as the pattern is tied to the start of the line.
    const std::regex optionLine(R"(^ {2}(-[A-Za-z]), (--[a-z][a-z-]*)|^ {6}(--[a-z][a-z-]*))");
    std::istringstream lines(textOf(help.out));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, optionLine)) continue;
        // Group 0 is the whole match with its leading spaces, so the names start at 1. The groups
        // of the alternative that did not match are skipped.
        for (size_t i = 1; i < match.size(); i++)
            if (match[i].matched) options.push_back(match[i].str());
    }
    // If the layout of the help changed, the pattern might find nothing and the loop below would
    // pass without checking anything; a floor on the number of names prevents that.
    ASSERT_GE(options.size(), 20u) << textOf(help.out);
    // The manual page's source writes a dash as \-.
    std::string manual = textOf(readFile(IMGDEFL_SOURCE_DIR "/host/cli/imgdefl.1"));
    ASSERT_FALSE(manual.empty());
    // With \- turned into -, an option written as \-\-stdout in the page reads --stdout, and one
    // pattern serves both documents.
    manual = std::regex_replace(manual, std::regex(R"(\\-)"), "-");
    const std::string readme = textOf(readFile(IMGDEFL_SOURCE_DIR "/README.md"));
    ASSERT_FALSE(readme.empty());
    for (const std::string &option : options) {
        SCOPED_TRACE(option);
        // -d as a word of its own, not the tail of --decompress.
        const std::regex word("(^|[^-A-Za-z0-9])" + option + "([^-A-Za-z0-9]|$)");
        EXPECT_TRUE(std::regex_search(manual, word)) << "host/cli/imgdefl.1 does not name " << option;
        EXPECT_TRUE(std::regex_search(readme, word)) << "README.md does not name " << option;
    }
}

}  // namespace
