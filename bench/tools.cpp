// tools.cpp: command-line compressors timed as processes (see tools.h).
#include "bench/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

bool toolInstalled(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string toolVersion(const std::string &program) {
    // Some tools print their version on stderr, some on stdout; a filter that
    // knows no options reads nothing from /dev/null and writes its stream.
    FILE *p = popen((program + " --version </dev/null 2>&1").c_str(), "r");
    if (p == nullptr) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!got) return "";
    std::string s = line;
    for (const char c : s)
        if ((c < ' ' || c > '~') && c != '\n' && c != '\r' && c != '\t') return "";  // not a line of text
    // zstd frames its line in asterisks.
    const size_t begin = s.find_first_not_of("* ");
    const size_t end = s.find_last_not_of("* \r\n");
    return begin == std::string::npos ? "" : s.substr(begin, end - begin + 1);
}

ToolRunner::ToolRunner() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/imgdefl_bench.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) benchFail("cannot make a folder for the tools' outputs");
    dir_ = buffer.data();
    output_ = dir_ + "/out";
    decoded_ = dir_ + "/decoded";
}

ToolRunner::~ToolRunner() {
    // The outputs and every input written with writeFile, then the folder.
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((dir_ + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir_.c_str());
}

namespace {

// Runs argv with the two redirections; returns the seconds the process took.
double runProcess(const std::vector<std::string> &argv, const std::string &in, const std::string &out,
                  double *cpuSeconds = nullptr) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    // The previous run's output goes here, not in the child: truncating it
    // there frees its pages on the child's clock (about 0.3 ms a MB of
    // output), work that is not the tool's and that no in-process codec pays.
    if (unlink(out.c_str()) != 0 && errno != ENOENT) benchFail("cannot remove " + out);
    const auto start = std::chrono::steady_clock::now();
    // vfork: the child of this large process starts without a copy of its
    // page tables, as a small shell would start it; it only opens, duplicates
    // and execs.
    const pid_t pid = vfork();
    if (pid < 0) benchFail("fork failed");
    if (pid == 0) {
        const int inFd = open(in.c_str(), O_RDONLY);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (inFd < 0 || outFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0) _exit(126);
        close(inFd);
        close(outFd);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) benchFail("wait4 failed");
    if (cpuSeconds != nullptr)
        *cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
        benchFail(line + " < " + in + " ended with status " + std::to_string(WEXITSTATUS(status)));
    }
    return seconds;
}

Bytes readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) benchFail("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

double ToolRunner::run(const std::vector<std::string> &argv, const std::string &inputPath, size_t *outputBytes) {
    const double seconds = runProcess(argv, inputPath, output_, &cpuSeconds_);
    struct stat st{};
    if (stat(output_.c_str(), &st) != 0) benchFail("no output from " + argv[0]);
    *outputBytes = size_t(st.st_size);
    return seconds;
}

Bytes ToolRunner::output() const { return readFile(output_); }

std::string ToolRunner::writeFile(const std::string &name, const Bytes &data) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    if (!f) benchFail("cannot write " + path);
    return path;
}

Bytes ToolRunner::decodeLast(const std::vector<std::string> &argv) {
    (void)runProcess(argv, output_, decoded_);
    return readFile(decoded_);
}

void checkGunzips(const Bytes &stream, const Bytes &expected, const std::string &what) {
    Bytes out(expected.size() + 1);
    z_stream z{};
    // 16 + 15: a gzip wrapper around a 32 KiB window.
    if (inflateInit2(&z, 16 + 15) != Z_OK) benchFail("inflateInit2 failed");
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    const bool ok = result == Z_STREAM_END && z.avail_in == 0 && produced == expected.size() &&
                    std::equal(expected.begin(), expected.end(), out.begin());
    inflateEnd(&z);
    if (!ok)
        benchFail(what + ": zlib does not give the input back from the gzip stream (inflate " +
                  std::to_string(result) + ", " + std::to_string(produced) + " of " +
                  std::to_string(expected.size()) + " bytes)");
}
