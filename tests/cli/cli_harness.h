// cli_harness.h: the command-line host imgdefl run as a person runs it, for
// the tests of tests/cli: the built program as a child in a fresh folder per
// test, with its standard streams as pipes, terminals or a full device, its
// inherited signals and descriptors as a test sets them, and its exit status,
// output and peak memory collected.
#ifndef IMGDEFL_TESTS_CLI_HARNESS_H
#define IMGDEFL_TESTS_CLI_HARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "resources/version.h"
#include "tests/support/test_support.h"

// Built with AddressSanitizer or ThreadSanitizer: the tool's resident memory
// then includes the sanitizer's own (its shadow, its allocator's caches), which
// the memory tests must not count as the tool's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

extern char **environ;

namespace cli_harness {

namespace fs = std::filesystem;

// Where a standard stream of the tool goes.
// CLOSED_PIPE: a pipe whose reader has gone before the tool starts.
enum class Sink { PIPE, TERMINAL, FULL_DEVICE, CLOSED_PIPE };

struct ToolOptions {
    std::string program;         // the tool to run; empty: the built one
    Bytes input;                 // standard input, closed after these bytes
    bool keepStdinOpen = false;  // leave standard input open until the tool ends
    Sink out = Sink::PIPE;
    Sink err = Sink::PIPE;
    std::vector<std::string> env;  // NAME=value entries added to the environment
    rlim_t fileSizeLimit = RLIM_INFINITY;  // ulimit -f, in bytes
    rlim_t addressSpaceLimit = RLIM_INFINITY;  // ulimit -v, in bytes
    // Standard input made on the fly, after input: inputBlock repeated
    // inputRepeats times, so that a large input needs no copy in the test.
    Bytes inputBlock;
    uint64_t inputRepeats = 0;
    std::vector<int> closedFds;      // descriptors the tool starts without (2>&-)
    std::vector<int> ignoredSignals; // signals the tool inherits as SIG_IGN (nohup)
};

struct ToolResult {
    int exitCode = -1;  // -1 when the tool died of a signal
    int signal = 0;     // the signal that ended it, else 0
    Bytes out;          // what it wrote to standard output (pipe or terminal)
    std::string err;    // what it wrote to standard error
    long maxRssKiB = 0; // the tool's peak resident memory, from wait4
};

// One standard output stream of the tool: the parent's end to read (or -1),
// and what the child makes of it.
struct SinkEnds {
    int parentFd = -1;     // pipe read end or terminal master
    int childFd = -1;      // pipe write end or /dev/full, opened in the parent
    std::string terminal;  // the terminal's slave, opened in the child
};

// True when entry ("NAME=value") names a variable that the test sets itself.
inline bool setByTest(const char *entry, const std::vector<std::string> &env) {
    const char *equals = strchr(entry, '=');
    const size_t length = equals ? size_t(equals - entry) + 1 : strlen(entry);
    for (const std::string &e : env)
        if (e.compare(0, length, entry, length) == 0) return true;
    return false;
}

inline SinkEnds openSink(Sink sink) {
    SinkEnds ends;
    if (sink == Sink::CLOSED_PIPE) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        close(fds[0]);
        ends.childFd = fds[1];
        return ends;
    }
    if (sink == Sink::FULL_DEVICE) {
        ends.childFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (sink == Sink::TERMINAL) {
        ends.parentFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(ends.parentFd, 0) << strerror(errno);
        EXPECT_EQ(grantpt(ends.parentFd), 0);
        EXPECT_EQ(unlockpt(ends.parentFd), 0);
        ends.terminal = ptsname(ends.parentFd);
    } else {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ends.parentFd = fds[0];
        ends.childFd = fds[1];
    }
    if (ends.parentFd >= 0) fcntl(ends.parentFd, F_SETFL, O_NONBLOCK);
    return ends;
}

inline void closeFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The tool as a child process: started, then either collected at once, or
// held (its standard input open) while a test does something to it.
class Tool {
public:
    Tool(const std::string &folder, const std::vector<std::string> &args, const ToolOptions &options)
        : options_(options) {
        std::vector<std::string> argStore{options.program.empty() ? std::string(IMGDEFL_CLI_PATH) : options.program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        // The user's settings must not reach the tool; only the test's do.
        std::vector<std::string> envStore;
        for (char **e = environ; *e != nullptr; e++)
            if (strncmp(*e, "IMGDEFL_", 8) != 0 && !setByTest(*e, options.env)) envStore.push_back(*e);
        envStore.insert(envStore.end(), options.env.begin(), options.env.end());
        std::vector<char *> argv, envp;
        for (std::string &a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        SinkEnds out = openSink(options.out), err = openSink(options.err);

        // Only async-signal-safe calls between fork and exec: the test runs threads.
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(folder.c_str()) != 0) _exit(120);
            const int childOut = out.terminal.empty() ? out.childFd : open(out.terminal.c_str(), O_RDWR | O_NOCTTY);
            const int childErr = err.terminal.empty() ? err.childFd : open(err.terminal.c_str(), O_RDWR | O_NOCTTY);
            if (childOut < 0 || childErr < 0) _exit(121);
            dup2(in[0], STDIN_FILENO);
            dup2(childOut, STDOUT_FILENO);
            dup2(childErr, STDERR_FILENO);
            // A test run from a background shell may inherit ignored or blocked
            // signals; the tool must see them as a person's shell gives them.
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) signal(s, SIG_DFL);
            for (int s : options.ignoredSignals) signal(s, SIG_IGN);
            for (int fd : options.closedFds) close(fd);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (options.fileSizeLimit != RLIM_INFINITY) {
                const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
            }
            if (options.addressSpaceLimit != RLIM_INFINITY) {
                const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(123);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(122);
        }
        close(in[0]);
        closeFd(&out.childFd);
        closeFd(&err.childFd);
        stdin_ = in[1];
        fcntl(stdin_, F_SETFL, O_NONBLOCK);
        out_ = out.parentFd;
        err_ = err.parentFd;
        if (inputSize() == 0 && !options_.keepStdinOpen) closeFd(&stdin_);
    }
    ~Tool() {
        if (pid_ > 0 && !collected_) {
            kill(pid_, SIGKILL);
            collect();
        }
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    pid_t pid() const { return pid_; }
    // Closes standard input held open with keepStdinOpen.
    void endInput() { closeFd(&stdin_); }

    // Feeds standard input, reads both outputs to their end and waits for the
    // tool. A tool that runs for more than a minute is killed.
    ToolResult collect() {
        collected_ = true;
        ToolResult result;
        size_t fed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out_ >= 0 || err_ >= 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the tool ran for more than a minute";
                kill(pid_, SIGKILL);
                break;
            }
            pollfd fds[3];
            nfds_t count = 0;
            if (out_ >= 0) fds[count++] = pollfd{out_, POLLIN, 0};
            if (err_ >= 0) fds[count++] = pollfd{err_, POLLIN, 0};
            if (stdin_ >= 0 && fed < inputSize()) fds[count++] = pollfd{stdin_, POLLOUT, 0};
            if (poll(fds, count, 1000) < 0 && errno != EINTR) break;
            for (nfds_t i = 0; i < count; i++) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == stdin_) {
                    const ssize_t n = feed(fed);
                    if (n > 0) fed += size_t(n);
                    if (n < 0 && errno != EAGAIN) fed = inputSize();  // the tool stopped reading
                    if (fed == inputSize() && !options_.keepStdinOpen) closeFd(&stdin_);
                    continue;
                }
                uint8_t buffer[65536];
                const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    if (fds[i].fd == out_) result.out.insert(result.out.end(), buffer, buffer + n);
                    else result.err.append(reinterpret_cast<char *>(buffer), size_t(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // A terminal's master side answers EIO once the tool has closed it.
                    closeFd(fds[i].fd == out_ ? &out_ : &err_);
                }
            }
        }
        closeFd(&stdin_);
        closeFd(&out_);
        closeFd(&err_);
        int status = 0;
        rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        result.maxRssKiB = usage.ru_maxrss;
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        return result;
    }

private:
    size_t inputSize() const {
        return options_.input.size() + size_t(options_.inputBlock.size() * options_.inputRepeats);
    }
    // Writes standard input's bytes from offset fed on, as much as the pipe takes.
    ssize_t feed(size_t fed) {
        if (fed < options_.input.size())
            return write(stdin_, options_.input.data() + fed, options_.input.size() - fed);
        const Bytes &block = options_.inputBlock;
        const size_t at = (fed - options_.input.size()) % block.size();
        return write(stdin_, block.data() + at, std::min(block.size() - at, inputSize() - fed));
    }

    ToolOptions options_;
    pid_t pid_ = -1;
    int stdin_ = -1, out_ = -1, err_ = -1;
    bool collected_ = false;
};

inline std::string textOf(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The stream the module makes of raster, compressed here through VorMain with
// random write sizes: the tool's stream must be this one to the byte.
inline Bytes moduleStream(const Bytes &raster, uint32_t seed = 1) {
    const ModuleRun run = compressWithModule(raster, randomSizes(seed, 1, 65535));
    EXPECT_GE(run.finishStatus, 0);
    return run.stream;
}

// A stream of the tool checked against every oracle: the module's own bytes,
// and what zlib and libdeflate decode it to.
inline void expectStreamOf(const Bytes &stream, const Bytes &raster, const std::string &what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(stream == moduleStream(raster)) << "the tool's stream differs from the module's";
    Bytes decoded;
    EXPECT_TRUE(inflateWithZlib(stream, &decoded));
    EXPECT_TRUE(decoded == raster) << "zlib decodes " << decoded.size() << " bytes of " << raster.size();
    EXPECT_TRUE(inflateWithLibdeflate(stream, raster.size(), &decoded));
    EXPECT_TRUE(decoded == raster) << "libdeflate decodes " << decoded.size() << " bytes of " << raster.size();
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Removes a test's folder with all it holds, after making what a test made
// unreadable or unwritable accessible again. Links are not followed: one may
// lead out of the folder (to /dev/null, say), to a file that is no test's.
inline void removeTestFolder(const std::string &dir) {
    std::error_code ignored;
    for (const auto &entry : fs::recursive_directory_iterator(dir, ignored))
        if (!entry.is_symlink(ignored)) chmod(entry.path().c_str(), 0700);
    fs::remove_all(dir, ignored);
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // Feeding a tool that has stopped reading must not end the test.
        signal(SIGPIPE, SIG_IGN);
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/imgdefl-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override { removeTestFolder(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void put(const std::string &name, const Bytes &bytes, mode_t mode = 0644) {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                          std::streamsize(bytes.size()));
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    Bytes get(const std::string &name) const { return readFile(path(name)); }
    bool exists(const std::string &name) const { return fs::exists(path(name)); }
    // Every name in the folder and its subfolders, dot files (the tool's
    // temporary outputs) included, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(dir_))
            names.push_back(entry.path().lexically_relative(dir_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits (up to 20 s) until the tool's temporary output for NAME appears in
    // the folder: the sign that it has begun the job. false when it never did.
    bool waitForTemporaryOf(const std::string &name) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::string prefix = "." + name + ".";
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string &entry : listing())
                if (entry.rfind(prefix, 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    ToolResult run(const std::vector<std::string> &args, const ToolOptions &options = {}) {
        return Tool(dir_, args, options).collect();
    }

    std::string dir_;
};

using Names = std::vector<std::string>;

}  // namespace cli_harness

#endif
