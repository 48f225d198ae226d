// The habits imgdefl shares with gzip and zstd beyond naming one file: another
// suffix (-S), folders walked (-r), inputs removed once their output is whole
// (--rm), and the sizes of compressed files listed (-l). Run as a person runs
// them, in a fresh folder per test; every stream written must be the module's
// and every input removed must have an output that decodes back to it.
#include "tests/cli/cli_harness.h"

#include "host/cli/files/input.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace {

using namespace cli_harness;

// --- -S, --suffix ----------------------------------------------------------------

TEST_F(Cli, AnotherSuffixNamesTheStreamsBothWays) {
    // The two inputs differ in size and content, so a stream written under the wrong name would
    // fail its comparison.
    const Bytes a = rasterBytes(120000, 60), b = textBytes(40000);
    put("a", a);
    put("sub/b", b);
    // The first name comes before the second suffix option and still gets -packed: a becomes
    // a-packed, and no a.x appears. The value itself begins with a dash, so it also checks that a
    // suffix is not taken for a bundle of short options.
    ToolResult result = run({"-S", ".x", "a", "--suffix=-packed", "sub/b"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Options count for every input, and the last -S wins.
    EXPECT_EQ(listing(), (Names{"a", "a-packed", "sub", "sub/b", "sub/b-packed"}));
    expectStreamOf(get("a-packed"), a, "a");
    expectStreamOf(get("sub/b-packed"), b, "sub/b");
    // The originals have to go first. An output that exists is skipped without -f, and the
    // comparisons with a and b further down would then pass on files that were never decoded.
    fs::remove(path("a"));
    fs::remove(path("sub/b"));

    // -d strips the suffix given, and only that one.
    result = run({"-d", "a-packed", "sub/b-packed"});
    // Exit code 2 stands for inputs passed over with a warning. Refused options and failed inputs
    // give 1, as the tables further down expect.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err,
              "imgdefl: a-packed: unknown suffix, not .zz; ignored\n"
              "imgdefl: sub/b-packed: unknown suffix, not .zz; ignored\n");
    // The same two files now decode, because the suffix given replaces .zz for this run; a-packed
    // loses seven characters and becomes a.
    result = run({"-d", "-S", "-packed", "a-packed", "sub/b-packed"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(get("a") == a);
    EXPECT_TRUE(get("sub/b") == b);
    // A name that is the suffix alone is a hidden file, not the stream of "".
    put("sub/-packed", get("a-packed"));
    result = run({"-d", "--suffix", "-packed", "sub/-packed"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "imgdefl: sub/-packed: unknown suffix, not -packed; ignored\n");
    // The a and sub/b listed here come from the decoding before. The refused input adds no file,
    // and sub/-packed itself stays.
    EXPECT_EQ(listing(), (Names{"a", "a-packed", "sub", "sub/-packed", "sub/b", "sub/b-packed"}));
}

TEST_F(Cli, ASuffixThatWouldNameAnotherPlaceIsRefused) {
    put("a", textBytes(1000));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-S", "", "a"}, "imgdefl: -S needs a suffix that is not empty and holds no '/', not ''\n"},
        {{"--suffix=", "a"}, "imgdefl: -S needs a suffix that is not empty and holds no '/', not ''\n"},
        {{"-S", "/x", "a"}, "imgdefl: -S needs a suffix that is not empty and holds no '/', not '/x'\n"},
        {{"-d", "-S", ".d/x", "a"}, "imgdefl: -S needs a suffix that is not empty and holds no '/', not '.d/x'\n"},
        {{"-S", ".x", "--png", "a"}, "imgdefl: -S names .zz streams; --png and --tiff name their files .png and .tif\n"},
    };
    // The listing holds a alone after each row, so the refusal has to come before any output is
    // created. That also lets the rows share one folder without cleaning up between them.
    for (const auto &c : cases) {
        // Each row needs at least two arguments, since the second one labels the failure.
        SCOPED_TRACE(c.args[1]);
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(listing(), (Names{"a"}));
    }
}

// --- -r, --recursive ---------------------------------------------------------------

Bytes concatenated(std::initializer_list<Bytes> parts) {
    // The parts are joined in the order given with nothing between them, which is how standard
    // output should look when several inputs are written to it.
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A folder as people have them: files at several depths, a hidden one, a
// stream made before, links to a file, to a folder beneath and to a folder
// elsewhere, a FIFO and a socket.
class Walk : public Cli {
protected:
    // A failed ASSERT leaves this method early, but googletest still calls TearDown, so the
    // members must be fit for cleaning up at every step.
    void SetUp() override {
        Cli::SetUp();
        put("d/a", a);
        put("d/.hidden", hidden);
        put("d/sub/b", b);
        put("d/sub/deeper/c", c);
        put("d/old.zz", moduleStream(old));
        put("elsewhere/e", textBytes(3000));
        // A link's target is resolved from the folder that holds the link, so "a" leads to d/a and
        // "../elsewhere" leads to the folder beside d.
        ASSERT_EQ(symlink("a", path("d/link").c_str()), 0);
        ASSERT_EQ(symlink("sub", path("d/dirlink").c_str()), 0);
        ASSERT_EQ(symlink("../elsewhere", path("d/outside").c_str()), 0);
        // Opening a FIFO to read normally blocks until a writer comes, and none ever does here. A
        // tool that simply opened whatever it met would hang instead of giving its warning.
        ASSERT_EQ(mkfifo(path("d/fifo").c_str(), 0644), 0);
        // Binding is what creates the socket's name in the folder; nothing has to listen on it.
        // The descriptor is kept in a member so that TearDown can close it even when a later step
        // fails.
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string where = path("d/sock");
        // sun_path is a short fixed array. The strict comparison leaves room for the terminating
        // zero that the copy below takes along, so a path that is too long stops the setup instead
        // of running over the array.
        ASSERT_LT(where.size(), sizeof(address.sun_path));
        memcpy(address.sun_path, where.c_str(), where.size() + 1);
        ASSERT_EQ(bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
        // Taken last, so that it holds every file, link and special file made above; plus() builds
        // its expectations on it.
        before_ = listing();
    }
    void TearDown() override {
        // Closing the descriptor does not remove d/sock from the disk; the name stays until the
        // folder is cleared.
        if (socket_ >= 0) close(socket_);
        Cli::TearDown();
    }
    // The folder as set up, with names added.
    Names plus(const Names &added) const {
        // Works on a copy, so before_ stays as set up. The result is sorted because listings are
        // compared name by name in order, which lets callers give the added names in any order. A
        // name that was already there would appear twice and fail the comparison.
        Names names = before_;
        names.insert(names.end(), added.begin(), added.end());
        std::sort(names.begin(), names.end());
        return names;
    }

    // googletest builds a new fixture object for each test, so these are ready before SetUp writes
    // them to disk, and the test bodies can compare outputs with the same bytes.
    const Bytes a = rasterBytes(150000, 70), hidden = textBytes(5000), b = textBytes(60000), c = randomBytes(20000, 71),
                old = textBytes(700);
    // -1 means that no socket was opened, so TearDown has nothing to close.
    int socket_ = -1;
    Names before_;
};

TEST_F(Walk, EveryFileBeneathAFolderIsCompressedBesideItselfAndNothingElsewhere) {
    // Skipped inputs turn the exit code to 2 but do not stop the walk: all four plain files still
    // get their streams.
    ToolResult result = run({"-r", "d"});
    EXPECT_EQ(result.exitCode, 2);
    // The walk's own warning first, then each input's, in the walk's order.
    EXPECT_EQ(result.err,
              "imgdefl: d/old.zz: already has the suffix .zz; not compressed again\n"
              "imgdefl: d/dirlink: is a symbolic link to no regular file; not followed\n"
              "imgdefl: d/fifo: not a regular file\n"
              "imgdefl: d/link: is a symbolic link; not followed (use -f)\n"
              "imgdefl: d/outside: is a symbolic link to no regular file; not followed\n"
              "imgdefl: d/sock: not a regular file\n");
    // The whole tree is compared, so a stream in elsewhere, reached through d/outside, or a second
    // one made through d/dirlink would show up here.
    EXPECT_EQ(listing(), plus({"d/.hidden.zz", "d/a.zz", "d/sub/b.zz", "d/sub/deeper/c.zz"}));
    expectStreamOf(get("d/a.zz"), a, "d/a");
    expectStreamOf(get("d/.hidden.zz"), hidden, "d/.hidden");
    expectStreamOf(get("d/sub/b.zz"), b, "d/sub/b");
    expectStreamOf(get("d/sub/deeper/c.zz"), c, "d/sub/deeper/c");

    // With -f a link to a file is read, and its stream lies beside the link;
    // a link to a folder is still not walked, so nothing is written in the
    // folder it leads to.
    result = run({"-r", "-f", "-q", "d/"});
    // The streams of the first run are in the way now, and -f lets them be replaced. The links to
    // folders, the FIFO and the socket are still skipped, so the code stays 2 although -q silences
    // the warnings.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "");
    // There is no d/old.zz.zz: -f does not make the tool compress a file that already has the
    // suffix.
    EXPECT_EQ(listing(), plus({"d/.hidden.zz", "d/a.zz", "d/link.zz", "d/sub/b.zz", "d/sub/deeper/c.zz"}));
    expectStreamOf(get("d/link.zz"), a, "d/link");

    // Standard output: the streams one after another, in the walk's order.
    result = run({"-rcq", "d/sub", "d/a"});
    EXPECT_EQ(result.exitCode, 2) << "the streams in d/sub were passed over";
    // d/sub gives b and then deeper/c, and d/a follows because it was named second. The .zz files
    // already beside them do not matter, as nothing is written to disk and no -f is needed.
    EXPECT_TRUE(result.out == concatenated({moduleStream(b), moduleStream(c), moduleStream(a)}));
    // -o names one output, and a walk makes many.
    result = run({"-r", "-o", "out", "d"});
    // This is a refused command line, hence 1 and not the 2 of a skipped input.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "imgdefl: -o names the output of one input; it does not go with -r\n");
    // An empty folder is no input at all.
    fs::create_directory(path("empty"));
    result = run({"-r", "empty"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(Walk, DecodingWalksTakeOnlyTheNamesWithTheSuffix) {
    // Exit code 2 is expected, since the setup holds names that a compressing walk skips.
    ASSERT_EQ(run({"-rq", "d"}).exitCode, 2);
    // With the originals gone the decoded files find their names free. Removing d/a also leaves
    // d/link leading nowhere, which must not disturb the decoding walk.
    for (const char *name : {"d/a", "d/.hidden", "d/sub/b", "d/sub/deeper/c"}) fs::remove(path(name));
    // The links, the FIFO and the socket have no suffix: passed over, unopened.
    ToolResult result = run({"-d", "-r", "d"});
    // Here 0 is right, unlike in the compressing walk: a file found without the suffix brings
    // neither a warning nor the exit code of a skip.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(get("d/a") == a && get("d/.hidden") == hidden && get("d/sub/b") == b && get("d/sub/deeper/c") == c);
    // This one never lay in the folder as a plain file; it can only come from d/old.zz.
    EXPECT_TRUE(get("d/old") == old);
    // The plain files are back, so this also shows that a testing walk leaves them out; reading
    // them as streams would give errors.
    result = run({"-tr", "d"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Another suffix: the walk looks for that one, and a .zz is then one more file.
    result = run({"-r", "-S", ".x", "d/sub"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    result = run({"-lq", "-r", "-S", ".x", "d"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    Names listed;
    std::istringstream lines(textOf(result.out));
    // A row ends in two spaces and the name, so the text after the last double space is the name:
    // "1  d/sub/b.x" gives d/sub/b.x. This holds only while no name has two spaces in a row. With
    // -q there is no heading and no totals row to leave out.
    for (std::string line; std::getline(lines, line);) listed.push_back(line.substr(line.rfind("  ") + 2));
    // Each folder held a file and its .zz, and both were compressed again, so two files in each of
    // two folders give four names.
    EXPECT_EQ(listed, (Names{"d/sub/b.x", "d/sub/b.zz.x", "d/sub/deeper/c.x", "d/sub/deeper/c.zz.x"}));
}

TEST_F(Cli, AnImageWalkWritesNoFileOverItself) {
    // A binary PGM header for 4 by 3 pixels with a largest value of 255, so one byte a pixel and
    // exactly the 12 bytes appended below.
    Bytes pgm = bytesOf("P5 4 3 255\n");
    const Bytes pixels = rasterBytes(12, 72);
    pgm.insert(pgm.end(), pixels.begin(), pixels.end());
    put("d/a.pgm", pgm);
    // The PNG is made outside d and then moved in under another stem. Its own output name would be
    // d/b.png again, the clash this test is after, while d/a.pgm still has d/a.png free.
    ASSERT_EQ(run({"--png", "-o", "b.png", "d/a.pgm"}).exitCode, 0);
    fs::rename(path("b.png"), path("d/b.png"));
    put("d/c.zz", moduleStream(pixels));
    const ToolResult result = run({"--png", "-r", "d"});
    EXPECT_EQ(result.exitCode, 2);
    // No warning names d/a.png, although it is written into the folder during this very run: the
    // walk does not take its own output as an input.
    EXPECT_EQ(result.err,
              "imgdefl: d/b.png: would be its own output; not written again\n"
              "imgdefl: d/c.zz: already has the suffix .zz; not compressed again\n");
    EXPECT_EQ(listing(), (Names{"d", "d/a.pgm", "d/a.png", "d/b.png", "d/c.zz"}));
    EXPECT_TRUE(get("d/a.png") == get("d/b.png")) << "the PNG of d/a.pgm";
}

// --- --rm -----------------------------------------------------------------------------

TEST_F(Cli, RemoveTakesAnInputOnlyOnceItsOutputIsWholeAndDecodesBackToIt) {
    const Bytes a = rasterBytes(200000, 80);
    // The mode is set to something recognisable so that the check on a.zz below can tell that the
    // output took it over from the input.
    put("a", a, 0640);
    // Compression: the stream is checked as --verify does, then the input goes.
    ToolResult result = run({"--rm", "-v", "a"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.err, ", verified -> a.zz\n")) << result.err;
    EXPECT_EQ(listing(), (Names{"a.zz"}));
    expectStreamOf(get("a.zz"), a, "a");
    struct stat st;
    ASSERT_EQ(stat(path("a.zz").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // -d: the stream goes once its bytes are in their own file.
    result = run({"-d", "--rm", "a.zz"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listing(), (Names{"a"}));
    EXPECT_TRUE(get("a") == a);
    // On several threads, and over a walk.
    put("d/b", textBytes(90000));
    // A plain file and a folder are mixed, and -r stands after the first name; options may follow
    // inputs.
    result = run({"--rm", "-T", "4", "a", "-r", "d"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Only files are removed; the folder d stays even though its one input is gone.
    EXPECT_EQ(listing(), (Names{"a.zz", "d", "d/b.zz"}));
    expectStreamOf(get("a.zz"), a, "a on four threads");
    result = run({"-d", "--rm", "-r", "."});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listing(), (Names{"a", "d", "d/b"}));
    // -k after --rm keeps, as the last word.
    result = run({"--rm", "-k", "a"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listing(), (Names{"a", "a.zz", "d", "d/b"}));
}

TEST_F(Cli, RemoveKeepsTheInputOnAnyFailureOrSkip) {
    const Bytes a = rasterBytes(200000, 81);
    put("a", a);
    ASSERT_EQ(run({"a"}).exitCode, 0);
    const Bytes stream = get("a.zz");
    fs::remove(path("a.zz"));
    // One byte short, so the cut lies in the checksum that ends a zlib stream. All the data can be
    // decoded before the damage shows, the latest point at which the input must still be kept.
    put("bad.zz", Bytes(stream.begin(), stream.end() - 1));
    ASSERT_EQ(symlink("a", path("link").c_str()), 0);
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // The limited row works only while the stream of a is longer than its 100000 bytes; with a
        // smaller stream the write would succeed and the input would rightly go.
        rlim_t fileSizeLimit;
        int exitCode;
        std::string err;  // standard error, or its start when it ends with "..."
    } cases[] = {
        {"the output exists", {"--rm", "a"}, {}, RLIM_INFINITY, 2, "imgdefl: a: a.zz already exists; not overwritten (use -f)\n"},
        {"the job fails", {"--rm", "a"}, {"IMGDEFL_TEST_FAIL_ALLOCATION=1+"}, RLIM_INFINITY, 1, "imgdefl: a: MSG_..."},
        {"the tool runs out of memory", {"--rm", "a"}, {"IMGDEFL_TEST_TOOL_OUT_OF_MEMORY=1"}, RLIM_INFINITY, 1,
         "imgdefl: a: out of memory\n"},
        {"the output cannot be written", {"--rm", "a"}, {}, 100000, 1, "imgdefl: a: cannot write a.zz: File too large\n"},
        {"standard output", {"--rm", "-c", "a"}, {}, RLIM_INFINITY, 0,
         "imgdefl: --rm: inputs written to standard output are kept\n"},
        {"-o -", {"--rm", "-o", "-", "a"}, {}, RLIM_INFINITY, 0, "imgdefl: --rm: inputs written to standard output are kept\n"},
        {"a special target", {"--rm", "-o", "/dev/null", "a"}, {}, RLIM_INFINITY, 2,
         "imgdefl: a: kept: its output /dev/null is no regular file\n"},
        {"a link not followed", {"--rm", "link"}, {}, RLIM_INFINITY, 2,
         "imgdefl: link: is a symbolic link; not followed (use -f)\n"},
        {"-d of a corrupt stream", {"-d", "--rm", "bad.zz"}, {}, RLIM_INFINITY, 1, "imgdefl: bad.zz: truncated..."},
        {"-d of an output that exists", {"-d", "--rm", "-S", ".orig", "a.orig"}, {}, RLIM_INFINITY, 2,
         "imgdefl: a.orig: a already exists; not overwritten (use -f)\n"},
        {"-d to standard output", {"-dc", "--rm", "a.orig"}, {}, RLIM_INFINITY, 0,
         "imgdefl: --rm: inputs written to standard output are kept\n"},
        {"-d into a special target", {"-d", "--rm", "-o", "/dev/null", "a.orig"}, {}, RLIM_INFINITY, 2,
         "imgdefl: a.orig: kept: its output /dev/null is no regular file\n"},
        {"-t writes nothing", {"-t", "--rm", "a.orig"}, {}, RLIM_INFINITY, 0, ""},
        {"-l writes nothing", {"-lq", "--rm", "a.orig"}, {}, RLIM_INFINITY, 0, ""},
    };
    // A whole stream under a name without .zz. With -S .orig it would decode to a, which exists;
    // with -dc, -t, -l or -o the suffix is not needed at all.
    put("a.orig", stream);
    const Names names{"a", "a.orig", "bad.zz", "link"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only this row needs a file in the way. The label is turned into a std::string because
        // comparing two char pointers would compare addresses, not text.
        if (std::string(c.what) == "the output exists") put("a.zz", bytesOf("old"));
        ToolOptions options;
        options.env = c.env;
        options.fileSizeLimit = c.fileSizeLimit;
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // The three dots are cut off and the rest must be the start of the message: "imgdefl: a:
        // MSG_..." accepts any text after MSG_.
        if (c.err.ends_with("...")) EXPECT_TRUE(result.err.starts_with(c.err.substr(0, c.err.size() - 3))) << result.err;
        else EXPECT_EQ(result.err, c.err);
        // Clears the way for the next row and for the listing. fs::remove returns false for a
        // missing name and does not throw, so it can run after every row.
        fs::remove(path("a.zz"));
        EXPECT_EQ(listing(), names);
        EXPECT_TRUE(get("a") == a);
        EXPECT_TRUE(get("a.orig") == stream);
    }
    // What removes nothing whole is refused before any work.
    for (const char *option : {"--pnm", "--png", "--tiff"}) {
        const ToolResult result = run({"--rm", option, "a"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "imgdefl: --rm removes an input only when its output holds all of it: --pnm leaves the "
                              "header out of the stream, --png and --tiff keep the pixels, not the file\n");
        EXPECT_EQ(listing(), names);
    }
}

TEST_F(Cli, RemoveKeepsAnInputThatChangedOrWhoseNameNowLeadsElsewhere) {
    put("a", textBytes(1000));
    put("b", textBytes(1000));
    const struct {
        const char *what;
        // Runs between opening the input and asking for its removal, the time in which another
        // program could touch the file.
        std::function<void()> meanwhile;
        Opened expected;
        const char *why;
    } cases[] = {
        {"unchanged", [] {}, Opened::YES, ""},
        {"bytes appended", [&] { std::ofstream(path("a"), std::ios::app) << "more"; }, Opened::SKIPPED,
         "kept: it changed while it was read"},
        {"another file renamed to its name", [&] { fs::rename(path("b"), path("a")); },
         Opened::SKIPPED, "kept: its name no longer leads to the file that was read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each row, because one row appends to a and another moves b over it.
        put("a", textBytes(1000));
        put("b", textBytes(1000));
        InputFile input;
        std::string why;
        ASSERT_EQ(openInput(path("a"), false, &input, &why), Opened::YES) << why;
        // The renamed file has the same length as the one that was opened, so the size alone could
        // not tell them apart; the name has to be matched with the file itself.
        c.meanwhile();
        // Emptied so that the text compared below can come only from removeInput.
        why.clear();
        EXPECT_EQ(removeInput(path("a"), input, &why), c.expected);
        EXPECT_EQ(why, c.why);
        // The name is gone exactly when the removal was granted. In the renaming row the a that
        // remains is the former b, a file that was never read and so must not be lost.
        EXPECT_EQ(exists("a"), c.expected != Opened::YES);
    }
}

// --- -l, --list ----------------------------------------------------------------------

std::string listLine(uint64_t compressed, uint64_t decoded, const char *ratio, uint32_t streams, const std::string &name) {
    // The columns and the gaps between them take 46 characters, so with the newline and the
    // terminating zero a name of up to 208 characters fits; snprintf would cut a longer one and
    // lose the newline.
    char line[256];
    // The casts match %llu on every platform, as uint64_t is unsigned long on some and unsigned
    // long long on others.
    snprintf(line, sizeof(line), "%12llu %14llu %8s %7u  %s\n", (unsigned long long)compressed,
             (unsigned long long)decoded, ratio, streams, name.c_str());
    return line;
}

// The titles are set to the same widths as the numbers in listLine, so the two formats have to
// change together.
const std::string LIST_HEAD = "  compressed   uncompressed    ratio streams  name\n";

TEST_F(Cli, ListTellsTheSizesOfEachStreamFileAndTheirTotals) {
    put("a", Bytes(100000, 'a'));
    put("b", textBytes(50000));
    ASSERT_EQ(run({"a"}).exitCode, 0);
    // Two streams one after another in one file: a listing must read past the end of the first and
    // count 2 streams with 100000 + 50000 decoded bytes.
    ToolResult made = run({"-c", "a", "b"});
    ASSERT_EQ(made.exitCode, 0);
    put("ab.zz", made.out);
    // Eight bytes that decode to none. A ratio would divide by zero here, so the row shows "-" in
    // its place.
    put("empty.zz", Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    const Bytes aStream = get("a.zz");
    // Two bytes short, so the error names byte size - 2, where the input ends, and the file is
    // left out of the totals.
    put("bad.zz", Bytes(aStream.begin(), aStream.end() - 2));
    char aRatio[16], abRatio[16], totalRatio[16];
    snprintf(aRatio, sizeof(aRatio), "%.2f%%", 100.0 * double(aStream.size()) / 100000);
    snprintf(abRatio, sizeof(abRatio), "%.2f%%", 100.0 * double(made.out.size()) / 150000);
    // The 8 is the length of empty.zz. The matching totals row has 100000 + 150000 + 0 decoded
    // bytes and 1 + 2 + 1 = 4 streams.
    const uint64_t compressedTotal = aStream.size() + made.out.size() + 8;
    snprintf(totalRatio, sizeof(totalRatio), "%.2f%%", 100.0 * double(compressedTotal) / 250000);
    const std::string aLine = listLine(aStream.size(), 100000, aRatio, 1, "a.zz");
    const std::string abLine = listLine(made.out.size(), 150000, abRatio, 2, "ab.zz");
    const Names before = listing();

    const struct {
        const char *what;
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
        // Rows that leave this out get a null pointer and run without input of their own.
        const char *stdinFile = nullptr;
    } cases[] = {
        {"one input, no totals", {"-l", "a.zz"}, 0, LIST_HEAD + aLine, ""},
        {"several, with totals",
         {"--list", "a.zz", "ab.zz", "empty.zz"},
         0,
         LIST_HEAD + aLine + abLine + listLine(8, 0, "-", 1, "empty.zz") +
             listLine(compressedTotal, 250000, totalRatio, 4, "(totals)"),
         ""},
        {"a corrupt one is an error; the others are listed and summed",
         {"-l", "a.zz", "bad.zz", "ab.zz"},
         1,
         LIST_HEAD + aLine + abLine +
             [&] {
                 // The sum covers only the two good files: 250000 decoded bytes in 1 + 2 = 3
                 // streams. The ratio is worked out from those two as well, so it differs from
                 // totalRatio.
                 char ratio[16];
                 snprintf(ratio, sizeof(ratio), "%.2f%%", 100.0 * double(aStream.size() + made.out.size()) / 250000);
                 return listLine(aStream.size() + made.out.size(), 250000, ratio, 3, "(totals)");
             }(),
         "imgdefl: bad.zz: truncated: the input ends at byte " + std::to_string(aStream.size() - 2) +
             " inside zlib stream\n"},
        {"-q: the lines alone", {"-lq", "a.zz", "ab.zz"}, 0, aLine + abLine, ""},
        {"standard input", {"-l"}, 0, LIST_HEAD + aLine.substr(0, aLine.size() - 5) + "standard input\n", "", "a.zz"},
        {"-d and -t list too", {"-dtl", "a.zz"}, 0, LIST_HEAD + aLine, ""},
        {"no stream at all", {"-l", "a"}, 1, "", "imgdefl: a: not a zlib stream (incorrect header check at byte 0)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        // The input is the content of a.zz, so its row equals aLine but for the name: the last
        // five characters, "a.zz" and the newline, give way to "standard input".
        if (c.stdinFile != nullptr) options.input = get(c.stdinFile);
        const ToolResult result = run(c.args, options);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(textOf(result.out), c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(listing(), before) << "-l writes nothing";
    }
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-l", "-c", "a.zz"}, {"-l", "-o", "x", "a.zz"}}) {
        const ToolResult result = run(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "imgdefl: -l lists the inputs on standard output; it writes no stream (no -c or -o)\n");
    }
}

}  // namespace
