/*
 * Writes JSON straight into a string, without building a tree first, and computes how long strings
 * and numbers will be once written. One escaping loop serves both string writers: one insists on
 * well-formed UTF-8 and falls back to the JSON library, the other passes bytes through. `JsonText`
 * adds the structure, keeping one flag per open container to know when a comma is due, so its
 * begin and end calls must pair up.
 */
#include "bridge/json_text.hpp"

#include <charconv>

#include "bridge/args.hpp"
#include "platform/utf8.hpp"

namespace bridge {

namespace {

// The token of `text`, appended to `out`: the two-character escapes, \u00XX for the other control
// bytes and every other byte as it is. With `check_utf8` it stops at the first ill-formed sequence
// and answers false, the token left unfinished.
bool append_escaped(std::string& out, std::string_view text, bool check_utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // where the bytes not yet copied begin
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Without the check, bytes from 0x80 up fall through to the next test and count as plain.
        if (c >= 0x80 && check_utf8) {
            const std::size_t n = platform::well_formed_length(text, i);
            if (n == 0) return false;
            i += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Copies the whole run of plain bytes at once, before the escape that ends it.
        out.append(text, plain, i - plain);
        out += '\\';
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '\b':
                out += 'b';
                break;
            case '\f':
                out += 'f';
                break;
            case '\n':
                out += 'n';
                break;
            case '\r':
                out += 'r';
                break;
            case '\t':
                out += 't';
                break;
            default:
                out += "u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        plain = ++i;
    }
    // The run after the last escape, which may be empty.
    out.append(text, plain);
    out += '"';
    return true;
}

}  // namespace

// `start` marks where this token begins, so a failed attempt is cut off without touching what
// `out` already held.
void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    if (append_escaped(out, text, true)) return;
    // Ill-formed: the JSON library's own replacement rules, for this one text.
    out.resize(start);
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_quoted_start(std::string& out, std::string_view text, bool as_bytes) {
    const std::string_view start = platform::leading_characters(text, quoted_characters);
    if (as_bytes) {
        append_json_bytes(out, start);
    } else {
        append_json_string(out, start);
    }
    // Goes in before the closing quote and unescaped, so the mark itself must be valid inside a
    // JSON string.
    if (start.size() < text.size()) out.insert(out.size() - 1, cut_mark);
}

// Starts at 2 for the quotes. The three characters `a`, `"` and newline give 2 + 1 + 2 + 2 = 7.
std::size_t json_string_bytes(std::string_view text) {
    std::size_t bytes = 2;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = platform::well_formed_length(text, i);
            // An ill-formed byte counts as U+FFFD, three bytes in UTF-8, and the loop steps one
            // byte so that it still advances.
            bytes += n == 0 ? 3 : n;
            i += n == 0 ? 1 : n;
            continue;
        }
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            bytes += 2;
        } else {
            bytes += c < 0x20 ? 6 : 1;
        }
        ++i;
    }
    return bytes;
}

// Zero has one digit; 1234 is divided three times, giving 4.
std::size_t json_number_bytes(std::uint64_t n) {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// The result can be ignored: without the UTF-8 check the loop has no failing path.
void append_json_bytes(std::string& out, std::string_view text) {
    append_escaped(out, text, false);
}

// Outside any container there is nothing to separate. Otherwise the first item only sets the flag,
// and later ones get a comma.
void JsonText::separate() {
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
}

void JsonText::member(std::string_view key) {
    separate();
    append_json_string(out_, key);
    out_ += ':';
}

// The comma belongs to the enclosing container, so `separate` must run before the new flag is
// pushed.
void JsonText::begin_array() {
    separate();
    out_ += '[';
    has_items_.push_back(false);
}

// The enclosing container's flag was set on opening, so the next sibling gets its comma.
void JsonText::end_array() {
    out_ += ']';
    has_items_.pop_back();
}

void JsonText::begin_object() {
    separate();
    out_ += '{';
    has_items_.push_back(false);
}

void JsonText::end_object() {
    out_ += '}';
    has_items_.pop_back();
}

void JsonText::string(std::string_view key, std::string_view text) {
    member(key);
    append_json_string(out_, text);
}

void JsonText::number(std::string_view key, std::uint64_t n) {
    member(key);
    // The largest 64-bit value has 20 digits, so `to_chars` cannot run out of room.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
}

void JsonText::boolean(std::string_view key, bool b) {
    member(key);
    out_ += b ? "true" : "false";
}

}  // namespace bridge
