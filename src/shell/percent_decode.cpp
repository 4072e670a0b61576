/*
 * Decodes percent escapes in a single pass that does not look at decoded bytes again, so "%2541"
 * gives "%41" and not "A".
 */
#include "shell/percent_decode.hpp"

namespace shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool& malformed) {
    malformed = false;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape cut off by the end of the text, such as "%4", yields -1 here and is copied
            // literally below.
            const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the slash.
                out.push_back(static_cast<char>(hi * 16 + lo));
                if (out.back() == '\0') malformed = true;
                i += 2;
                continue;
            }
            malformed = true;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace shell
