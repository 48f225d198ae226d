// tsv.cpp: the benchmark's rows (see tsv.h).
#include "bench/tsv.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <ctime>
#include <fstream>

namespace {

// Tabs and line ends would break the row; no field of ours holds one, but a
// file name might.
std::string field(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// A null key takes the file's first line whole; otherwise the first line starting with key gives
// the text after its colon and one space, so "model name : X" yields "X". A file that cannot be
// opened reads as no lines and gives "".
std::string firstLineOf(const char *path, const char *key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (key == nullptr || line.rfind(key, 0) == 0)
            return key == nullptr ? line : line.substr(line.find(':') + 2);
    return "";
}

}  // namespace

FILE *openTsv(const std::string &path, const std::vector<std::pair<std::string, std::string>> &metadata) {
    struct stat st{};
    // Checked before fopen, because mode "a" creates a missing file and the two cases could not be
    // told apart afterwards.
    const bool fresh = stat(path.c_str(), &st) != 0 || st.st_size == 0;
    FILE *f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        std::perror(path.c_str());
        return nullptr;
    }
    // Only a new or empty file gets the metadata and column names; later runs append rows under
    // the first run's header, and their own metadata is not written.
    if (fresh) {
        for (const auto &[key, value] : metadata) std::fprintf(f, "# %s: %s\n", field(key).c_str(), field(value).c_str());
        const char *sep = "";
        for (const char *column : TSV_COLUMNS) {
            std::fprintf(f, "%s%s", sep, column);
            sep = "\t";
        }
        std::fprintf(f, "\n");
    }
    return f;
}

void writeTsvRow(FILE *tsv, const TsvRow &row) {
    // Megabytes are 10^6 bytes: 50,000,000 bytes in 0.25 s give 200.000. A time of zero gives 0
    // instead of a division by zero.
    const double mbPerS = row.seconds > 0 ? double(row.inputBytes) / 1e6 / row.seconds : 0;
    std::fprintf(tsv, "%s\t%s\t%s\t%s\t%d\t%llu\t%llu\t%.6f\t%.3f\t", row.kind, field(row.klass).c_str(),
                 field(row.codec).c_str(), field(row.param).c_str(), row.threads,
                 static_cast<unsigned long long>(row.inputBytes), static_cast<unsigned long long>(row.outputBytes),
                 row.seconds, mbPerS);
    // A negative peak leaves its column empty; the tabs on both sides are still written, so the
    // tool flag stays in its place.
    if (row.peakBytes >= 0) std::fprintf(tsv, "%lld", static_cast<long long>(row.peakBytes));
    std::fprintf(tsv, "\t%d\n", row.tool ? 1 : 0);
    // Rows already measured reach the file even if a later codec ends the run.
    std::fflush(tsv);
}

// The load and date are sampled during this call, so it must come before the timed work for "at
// the start" to hold.
std::vector<std::pair<std::string, std::string>> machineMetadata() {
    utsname u{};
    uname(&u);
    std::string cpu = firstLineOf("/proc/cpuinfo", "model name");
    if (cpu.empty()) cpu = "unknown processor";
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    return {
        {"machine", cpu + ", " + u.sysname + " " + u.release + " " + u.machine},
        {"processors", std::to_string(sysconf(_SC_NPROCESSORS_ONLN))},
        {"load", firstLineOf("/proc/loadavg", nullptr) + " (1, 5, 15 min averages at the start)"},
        {"compiler", std::string(
#ifdef __clang__
                         "clang "
#else
                         "GCC "
#endif
                         __VERSION__) +
#ifdef NDEBUG
                         ""
#else
                         " (assertions on: not a release build)"
#endif
        },
        {"zlib", zlibVersion()},
        {"libdeflate", LIBDEFLATE_VERSION_STRING},
        {"date", date},
    };
}
