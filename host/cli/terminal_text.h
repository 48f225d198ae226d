// terminal_text.h: what the tool prints on standard error, made safe for a
// terminal. File names, header text of an input, and libpng's and libtiff's
// messages (which quote the file) may hold any byte: an escape sequence can
// retitle, clear or reprogram a terminal, a NUL would cut the line, a line end
// would forge another. Control bytes are written as \ooo, bytes that are no
// character of UTF-8 (and the C1 controls UTF-8 encodes) as \xHH, and the
// backslash itself doubled, so that every byte of the text can be told.
#ifndef IMGDEFL_CLI_TERMINAL_TEXT_H
#define IMGDEFL_CLI_TERMINAL_TEXT_H

#include <string>

// text with every byte that is no printable character escaped.
std::string escapeForTerminal(const std::string &text);

// Writes "imgdefl: " and the escaped line, then a line end, to standard error
// in one call.
void tellLine(const std::string &line);

#endif
