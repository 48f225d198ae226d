// folder_walk.h: -r, the folders among the named inputs replaced by the files
// beneath them. The walk descends into real folders only: a symbolic link is
// never walked through, so that no output lands in a folder the user did not
// name, and a link cannot lead the walk in a circle. Every other entry (a file,
// a link, a FIFO, a socket, a device) becomes an input as if it had been named,
// so that the checks of a named input apply to it: a link is read only with -f,
// and what is no regular file is skipped with a warning. The names are sorted
// in each folder, so that the order of the inputs (and of their streams on
// standard output) does not depend on the order the file system lists them in.
#ifndef IMGDEFL_CLI_FOLDER_WALK_H
#define IMGDEFL_CLI_FOLDER_WALK_H

#include <functional>
#include <string>
#include <vector>

// What the walk does with an entry it found (never with a named input).
enum class WalkChoice {
    TAKE,               // an input
    PASS_OVER,          // not one for this run (-d: a name without the suffix), said nothing of
    SKIP_WITH_WARNING,  // left out, with the reason as a warning (exit status 2)
};
using WalkFilter = std::function<WalkChoice(const std::string &path, std::string *why)>;

struct WalkOutcome {
    bool warned = false;  // an entry was skipped with a warning
    bool failed = false;  // a folder could not be read (exit status 1)
};

// Appends to *inputs each of named in order, a real folder replaced by the
// entries beneath it that filter takes. Messages go to standard error, each
// naming its path; warnings only without quiet.
WalkOutcome expandFolders(const std::vector<std::string> &named, const WalkFilter &filter, bool quiet,
                          std::vector<std::string> *inputs);

#endif
