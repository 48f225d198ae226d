// pnm.cpp: header parsing for the binary netpbm formats. P4 to P6 share one
// grammar: magic, then width, height and (not in P4) maxval as decimal numbers
// separated by whitespace, with '#' comments running to the end of a line, and
// exactly one whitespace byte before the raster. P7 (PAM) has a line-oriented
// header of KEYWORD value lines closed by ENDHDR.
#include "host/cli/image/pnm.h"

#include <string.h>

namespace {

// Netpbm's header whitespace: blank, tab, CR, LF, and also VT and FF.
bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Widths and heights beyond 32 bits are no image anyone feeds a filter, and the
// bound keeps the size arithmetic below far from overflow.
constexpr uint64_t MAX_DIMENSION = 0xFFFFFFFFu;

struct Cursor {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

void skipSpaceAndComments(Cursor *cursor) {
    while (cursor->pos < cursor->size) {
        const uint8_t c = cursor->data[cursor->pos];
        if (isSpace(c)) {
            cursor->pos++;
        } else if (c == '#') {
            while (cursor->pos < cursor->size && cursor->data[cursor->pos] != '\n' && cursor->data[cursor->pos] != '\r')
                cursor->pos++;
        } else {
            break;
        }
    }
}

// A decimal number of the P4..P6 header, named by what for messages.
bool readNumber(Cursor *cursor, const char *what, uint64_t limit, uint64_t *value, std::string *error) {
    skipSpaceAndComments(cursor);
    if (cursor->pos >= cursor->size) {
        *error = std::string("missing ") + what + " (the header ends early)";
        return false;
    }
    if (!isDigit(cursor->data[cursor->pos])) {
        *error = std::string("missing ") + what + ": '" + char(cursor->data[cursor->pos]) + "' is not a decimal digit";
        return false;
    }
    uint64_t number = 0;
    while (cursor->pos < cursor->size && isDigit(cursor->data[cursor->pos])) {
        number = number * 10 + (cursor->data[cursor->pos] - '0');
        cursor->pos++;
        if (number > limit) {
            *error = std::string(what) + " out of range (above " + std::to_string(limit) + ")";
            return false;
        }
    }
    if (cursor->pos < cursor->size && !isSpace(cursor->data[cursor->pos]) && cursor->data[cursor->pos] != '#') {
        *error = std::string("bad ") + what + ": '" + char(cursor->data[cursor->pos]) + "' after the digits";
        return false;
    }
    *value = number;
    return true;
}

// A whole decimal token of a PAM header line.
bool parseDecimal(const std::string &token, uint64_t limit, uint64_t *value) {
    if (token.empty() || token.size() > 20) return false;
    uint64_t number = 0;
    for (char c : token) {
        if (!isDigit(uint8_t(c))) return false;
        number = number * 10 + uint64_t(c - '0');
        if (number > limit) return false;
    }
    *value = number;
    return true;
}

bool checkDimension(const char *what, uint64_t value, std::string *error) {
    if (value == 0) {
        *error = std::string(what) + " 0 out of range";
        return false;
    }
    return true;
}

bool checkMaxval(uint64_t maxval, std::string *error) {
    if (maxval < 1 || maxval > 65535) {
        *error = "maxval " + std::to_string(maxval) + " out of range (1 to 65535)";
        return false;
    }
    return true;
}

bool parsePlainHeader(Cursor *cursor, PnmImage *image, std::string *error) {
    if (!readNumber(cursor, "width", MAX_DIMENSION, &image->width, error)) return false;
    if (!checkDimension("width", image->width, error)) return false;
    if (!readNumber(cursor, "height", MAX_DIMENSION, &image->height, error)) return false;
    if (!checkDimension("height", image->height, error)) return false;
    if (image->format == '4') {
        image->maxval = 1;
        image->depth = 1;
    } else {
        uint64_t maxval = 0;
        if (!readNumber(cursor, "maxval", 1u << 20, &maxval, error)) {
            if (error->find("out of range") != std::string::npos) *error = "maxval out of range (1 to 65535)";
            return false;
        }
        if (!checkMaxval(maxval, error)) return false;
        image->maxval = uint32_t(maxval);
        image->depth = image->format == '6' ? 3 : 1;
    }
    // Exactly one whitespace byte separates the header from the raster: the
    // raster's first byte may itself look like whitespace. A comment in its
    // place runs to its line end, and that line end is the separator.
    if (cursor->pos < cursor->size && cursor->data[cursor->pos] == '#')
        while (cursor->pos < cursor->size && cursor->data[cursor->pos] != '\n' && cursor->data[cursor->pos] != '\r')
            cursor->pos++;
    if (cursor->pos < cursor->size) cursor->pos++;
    return true;
}

// One line of a PAM header, without its line end; false at the end of data.
bool readLine(Cursor *cursor, std::string *line) {
    if (cursor->pos >= cursor->size) return false;
    const size_t start = cursor->pos;
    while (cursor->pos < cursor->size && cursor->data[cursor->pos] != '\n') cursor->pos++;
    line->assign(reinterpret_cast<const char *>(cursor->data + start), cursor->pos - start);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (cursor->pos < cursor->size) cursor->pos++;
    return true;
}

bool parsePamHeader(Cursor *cursor, PnmImage *image, std::string *error) {
    // The magic has its line to itself.
    std::string line;
    readLine(cursor, &line);
    for (char c : line) {
        if (!isSpace(uint8_t(c))) {
            *error = "bad magic: P7 must end its line";
            return false;
        }
    }
    bool seen[4] = {false, false, false, false};  // WIDTH, HEIGHT, DEPTH, MAXVAL
    uint64_t values[4] = {0, 0, 0, 0};
    static const char *const KEYS[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    static const char *const NAMES[4] = {"width", "height", "depth", "maxval"};
    for (;;) {
        if (!readLine(cursor, &line)) {
            *error = "header ends without ENDHDR";
            return false;
        }
        size_t at = 0;
        while (at < line.size() && isSpace(uint8_t(line[at]))) at++;
        if (at == line.size() || line[at] == '#') continue;
        size_t end = at;
        while (end < line.size() && !isSpace(uint8_t(line[end]))) end++;
        const std::string key = line.substr(at, end - at);
        while (end < line.size() && isSpace(uint8_t(line[end]))) end++;
        std::string value = line.substr(end);
        while (!value.empty() && isSpace(uint8_t(value.back()))) value.pop_back();
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            if (!image->tupleType.empty() && !value.empty()) image->tupleType += ' ';
            image->tupleType += value;
            continue;
        }
        int which = -1;
        for (int i = 0; i < 4; i++)
            if (key == KEYS[i]) which = i;
        if (which < 0) {
            *error = "unknown header line '" + line + "'";
            return false;
        }
        if (seen[which]) {
            *error = std::string("duplicate ") + KEYS[which] + " line";
            return false;
        }
        if (!parseDecimal(value, which == 3 ? (1u << 20) : MAX_DIMENSION, &values[which])) {
            *error = which == 3 && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos
                         ? std::string("maxval out of range (1 to 65535)")
                         : std::string("bad ") + NAMES[which] + ": '" + value + "' is not a decimal number";
            return false;
        }
        seen[which] = true;
    }
    for (int i = 0; i < 4; i++) {
        if (!seen[i]) {
            *error = std::string("missing ") + NAMES[i] + " (no " + KEYS[i] + " line)";
            return false;
        }
    }
    if (!checkDimension("width", values[0], error) || !checkDimension("height", values[1], error) ||
        !checkDimension("depth", values[2], error) || !checkMaxval(values[3], error))
        return false;
    image->width = values[0];
    image->height = values[1];
    image->depth = values[2];
    image->maxval = uint32_t(values[3]);
    return true;
}

// rows * rowBytes without wrapping; false when the raster cannot be addressed.
bool rasterBytes(const PnmImage &image, size_t *size) {
    unsigned __int128 rowBytes;
    if (image.format == '4') {
        rowBytes = (image.width + 7) / 8;
    } else {
        rowBytes = (unsigned __int128)image.width * image.depth * (image.maxval > 255 ? 2u : 1u);
    }
    const unsigned __int128 total = rowBytes * image.height;
    if (total > SIZE_MAX) return false;
    *size = size_t(total);
    return true;
}

}  // namespace

unsigned pnmSampleBits(const PnmImage &image) {
    if (image.format == '4') return 1;
    return image.maxval > 255 ? 16 : 8;
}

bool parsePnmHeader(const uint8_t *data, size_t size, PnmImage *image, std::string *error) {
    *image = PnmImage{};
    if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') {
        *error = "bad magic: not a netpbm image (P4, P5, P6 or P7)";
        return false;
    }
    if (data[1] <= '3') {
        *error = std::string("bad magic: P") + char(data[1]) +
                 " is a plain (text) netpbm format; only binary P4, P5, P6 and P7 are read";
        return false;
    }
    image->format = char(data[1]);
    Cursor cursor{data, size, 2};
    if (image->format == '7') {
        if (!parsePamHeader(&cursor, image, error)) return false;
    } else {
        if (!parsePlainHeader(&cursor, image, error)) return false;
    }
    if (!rasterBytes(*image, &image->rasterSize)) {
        *error = "image too large to address";
        return false;
    }
    image->rasterOffset = cursor.pos;
    return true;
}

bool parsePnm(const uint8_t *data, size_t size, PnmImage *image, std::string *error) {
    if (!parsePnmHeader(data, size, image, error)) return false;
    const size_t available = size - image->rasterOffset;
    if (available < image->rasterSize) {
        *error = "raster truncated: expected " + std::to_string(image->rasterSize) + " bytes, got " +
                 std::to_string(available);
        return false;
    }
    image->trailingBytes = available - image->rasterSize;
    return true;
}
