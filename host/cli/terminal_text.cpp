// terminal_text.cpp: escaping the bytes of a message for a terminal.
#include "host/cli/terminal_text.h"

#include <stdio.h>
#include <stdint.h>

namespace {

// The length of the UTF-8 character that starts text[at], 0 when the bytes
// there are none (a stray continuation byte, an overlong or surrogate form,
// a character cut short) or encode a C1 control (U+0080 to U+009F).
size_t utf8Length(const std::string &text, size_t at) {
    const uint8_t lead = uint8_t(text[at]);
    size_t length;
    uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; i++) {
        const uint8_t next = uint8_t(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code <= 0x9F)) return 0;
    return length;
}

}  // namespace

std::string escapeForTerminal(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const uint8_t byte = uint8_t(text[at]);
        char escaped[8];
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += char(byte);
        } else if (byte < 0x20 || byte == 0x7F) {
            snprintf(escaped, sizeof(escaped), "\\%03o", byte);
            out += escaped;
        } else if (const size_t length = utf8Length(text, at); length != 0) {
            out.append(text, at, length);
            at += length;
            continue;
        } else {
            snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        }
        at++;
    }
    return out;
}

void tellLine(const std::string &line) {
    const std::string whole = "imgdefl: " + escapeForTerminal(line) + "\n";
    fwrite(whole.data(), 1, whole.size(), stderr);
}
