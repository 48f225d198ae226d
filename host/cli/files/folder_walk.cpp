// folder_walk.cpp: the walk of -r over real folders, in sorted order.
#include "host/cli/files/folder_walk.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "host/cli/terminal_text.h"

namespace {

// Turns the named inputs into a flat list in which a real folder is replaced by the entries
// beneath it, depth first. expandFolders makes one Walk and walkFolder passes it down its
// recursion, so the list and the outcome flags gather across folders. An unreadable folder sets
// failed and adds nothing itself, but its siblings are still walked. Named inputs that are no real
// folders go straight to the list, and the filter is not asked about them.
struct Walk {
    const WalkFilter &filter;
    bool quiet;
    std::vector<std::string> *inputs;
    WalkOutcome outcome;
};

std::string joined(const std::string &folder, const std::string &name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

void walkFolder(Walk *walk, const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        tellLine(folder + ": cannot read the folder: " + strerror(errno));
        walk->outcome.failed = true;
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    // readdir returns null both at the end and on a failure, and only errno tells them apart, so
    // it is cleared before each call.
    for (const dirent *entry; (entry = readdir(dir)) != nullptr; errno = 0)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    const int listErrno = errno;
    // Closed before the recursion below, so a deep tree does not hold one descriptor per level.
    closedir(dir);
    if (listErrno != 0) {
        tellLine(folder + ": cannot read the folder: " + strerror(listErrno));
        walk->outcome.failed = true;
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = joined(folder, name);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walkFolder(walk, path);
            continue;
        }
        // An entry that vanished since the listing is the named input's case:
        // opening it tells.
        std::string why;
        switch (walk->filter(path, &why)) {
        case WalkChoice::TAKE: walk->inputs->push_back(path); break;
        case WalkChoice::PASS_OVER: break;
        case WalkChoice::SKIP_WITH_WARNING:
            if (!walk->quiet) tellLine(path + ": " + why);
            walk->outcome.warned = true;
            break;
        }
    }
}

}  // namespace

WalkOutcome expandFolders(const std::vector<std::string> &named, const WalkFilter &filter, bool quiet,
                          std::vector<std::string> *inputs) {
    Walk walk{filter, quiet, inputs, {}};
    for (const std::string &input : named) {
        struct stat st;
        // "-" stays standard input even where a folder of that name exists.
        if (input != "-" && lstat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walkFolder(&walk, input);
        else inputs->push_back(input);
    }
    return walk.outcome;
}
