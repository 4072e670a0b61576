/*
 * Turns an error and its causes into one text: the bare message when it has no cause, one indented
 * cause, or a list numbered from 0.
 */
#include "base/error.hpp"

#include <cstdio>

namespace base {

namespace {

// Continuation lines of a multi-line cause line up under its first character.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

}  // namespace

std::string Error::chain_text() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        append_indented(out, causes_.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        char number[32];
        // Width 5 plus the colon and the space makes seven columns, as wide as the indent given
        // below.
        std::snprintf(number, sizeof number, "\n%5zu: ", i);
        out += number;
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

}  // namespace base
