#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// JSON text written straight into one string, byte for byte as Answer::dump writes the same values
// (compact, texts in UTF-8 with ill-formed bytes replaced by U+FFFD). For answers of many records:
// a tree of small JSON objects costs several times the time and memory of its text.
class JsonText {
public:
    explicit JsonText(std::size_t expected_bytes = 0) { out_.reserve(expected_bytes); }

    void begin_array();
    void end_array();
    void begin_object();
    void end_object();
    // Members of the open object, in the order written; keys are our own ASCII names.
    void string(std::string_view key, std::string_view text);
    void number(std::string_view key, std::uint64_t n);
    void boolean(std::string_view key, bool b);

    std::string take() && { return std::move(out_); }

private:
    void separate();
    void member(std::string_view key);

    std::string out_;
    std::vector<bool> has_items_;  // per open array or object
};

// `text` as a JSON string token, quotes included, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// How much of a value that does not belong an error text quotes: values may be megabytes.
inline constexpr std::size_t quoted_characters = 100;
inline constexpr std::string_view cut_mark = "\u2026";

// The token of the first quoted_characters of `text`, cut_mark before its closing quote where the
// text was longer; with `as_bytes`, written as append_json_bytes writes it.
void append_quoted_start(std::string& out, std::string_view text, bool as_bytes = false);

// The bytes append_json_string appends for `text`: exactly those for well-formed UTF-8, at most
// those otherwise (an ill-formed byte counted as the three of U+FFFD).
std::size_t json_string_bytes(std::string_view text);
// The digits of `n` as JsonText::number writes them.
std::size_t json_number_bytes(std::uint64_t n);

// The same token with every byte from 0x80 up written as it is, never replaced nor handed to the
// JSON library, so a secret is copied nowhere else. It appends at most 2 + 6 * text.size() bytes:
// with that much room `out` is never moved.
void append_json_bytes(std::string& out, std::string_view text);

}  // namespace bridge
