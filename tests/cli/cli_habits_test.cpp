// The habits imgdefl shares with gzip and zstd beyond naming one file: another
// suffix (-S), folders walked (-r), inputs removed once their output is whole
// (--rm), and the sizes of compressed files listed (-l). Run as a person runs
// them, in a fresh folder per test; every stream written must be the module's
// and every input removed must have an output that decodes back to it.
#include "tests/cli/cli_harness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace cli_harness;

// --- -S, --suffix ----------------------------------------------------------------

TEST_F(Cli, AnotherSuffixNamesTheStreamsBothWays) {
    const Bytes a = rasterBytes(120000, 60), b = textBytes(40000);
    put("a", a);
    put("sub/b", b);
    ToolResult result = run({"-S", ".x", "a", "--suffix=-packed", "sub/b"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Options count for every input, and the last -S wins.
    EXPECT_EQ(listing(), (Names{"a", "a-packed", "sub", "sub/b", "sub/b-packed"}));
    expectStreamOf(get("a-packed"), a, "a");
    expectStreamOf(get("sub/b-packed"), b, "sub/b");
    fs::remove(path("a"));
    fs::remove(path("sub/b"));

    // -d strips the suffix given, and only that one.
    result = run({"-d", "a-packed", "sub/b-packed"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err,
              "imgdefl: a-packed: unknown suffix, not .zz; ignored\n"
              "imgdefl: sub/b-packed: unknown suffix, not .zz; ignored\n");
    result = run({"-d", "-S", "-packed", "a-packed", "sub/b-packed"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(get("a") == a);
    EXPECT_TRUE(get("sub/b") == b);
    // A name that is the suffix alone is a hidden file, not the stream of "".
    put("sub/-packed", get("a-packed"));
    result = run({"-d", "--suffix", "-packed", "sub/-packed"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "imgdefl: sub/-packed: unknown suffix, not -packed; ignored\n");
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(listing(), (Names{"a"}));
    }
}

}  // namespace
