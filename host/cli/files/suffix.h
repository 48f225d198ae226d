// suffix.h: the suffix that names the tool's compressed files, ".zz" unless -S
// names another, for compression (FILE becomes FILE.zz) and for -d (FILE.zz
// becomes FILE) alike, and the rules a suffix must keep.
#ifndef IMGDEFL_CLI_SUFFIX_H
#define IMGDEFL_CLI_SUFFIX_H

#include <string>

inline constexpr const char *DEFAULT_SUFFIX = ".zz";

// A suffix is glued to a file name: empty, it would make the output the input's
// own name; with a '/', it would put the output into another folder.
inline bool suffixAllowed(const std::string &suffix) {
    return !suffix.empty() && suffix.find('/') == std::string::npos;
}

// The file name of path (after its last '/') ends with suffix and holds more
// than it: ".zz" alone is a hidden file's name, not a stream of a file "".
inline bool hasSuffix(const std::string &path, const std::string &suffix) {
    const size_t slash = path.rfind('/');
    const size_t nameSize = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    return nameSize > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

#endif
