#include "bridge/json_text.hpp"

#include <charconv>

#include "bridge/args.hpp"

namespace bridge {

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at` (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - at < n || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    std::size_t plain = 0;  // where the bytes not yet copied begin
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text, i);
            if (n == 0) {
                // Ill-formed: the JSON library's own replacement rules, for this one text.
                out.resize(start);
                out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
            }
            i += n;
            continue;
        }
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
    out.append(text, plain);
    out += '"';
}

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

void JsonText::begin_array() {
    separate();
    out_ += '[';
    has_items_.push_back(false);
}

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
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
}

void JsonText::boolean(std::string_view key, bool b) {
    member(key);
    out_ += b ? "true" : "false";
}

}  // namespace bridge
