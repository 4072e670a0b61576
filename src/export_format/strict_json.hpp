#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

// A strict reader of one JSON document whose layout the caller knows: each call reads the value at
// the cursor as the type the caller wants there, so a fault names what was found, what was wanted
// and where. It holds no tree of the document, and the strings it skips are wiped.
namespace export_format {

// A key of a record, and whether a record without it is refused.
struct JsonField {
    std::string_view key;
    bool required;
};

// Recursive descent over the text with a sticky first fault, "{fault} at line L column C". Where a
// fault points: at the character where it was recognised, that is the last character of a scalar of
// the wrong type or range, the opening bracket of a list or map of the wrong type, the closing quote
// of a repeated key, the closing brace of a record that lacks a key, or the character that breaks the
// syntax. A text that ends too early points just past its last character. Lines and columns count
// from 1; a column counts characters, not bytes.
class StrictJsonReader {
public:
    explicit StrictJsonReader(std::string_view text) : text_(text) {}

    const base::Error& error() const { return error_; }

    // A record, called `wanted` in its faults ("struct ExportFolder"): its keys in any order, unknown
    // ones skipped whatever their value, one of its own twice refused, and once it is closed the
    // required ones checked in field order. read_field(i) reads the value of fields[i]. At most
    // max_fields fields.
    bool record(std::string_view wanted, std::span<const JsonField> fields,
                const std::function<bool(std::size_t)>& read_field);
    // A list whose members read_item reads, one a call.
    bool list(const std::function<bool()>& read_item);
    bool text(std::string& out);
    // A text or null, which reads as none.
    bool optional_text(std::optional<std::string>& out);
    // An integer within Int's range; `wanted` names the type in faults ("u16").
    template <class Int>
    bool integer(Int& out, std::string_view wanted) {
        static_assert(std::is_signed_v<Int> || sizeof(Int) < sizeof(std::int64_t), "a range within i64");
        std::int64_t value = 0;
        if (!integer_within(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), wanted))
            return false;
        out = static_cast<Int>(value);
        return true;
    }
    // After the document: nothing but white space is left.
    bool end();

    static constexpr std::size_t max_fields = 64;

private:
    struct Number {
        std::string_view text;
        bool integer = true;
        std::string found() const;
    };

    bool integer_within(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view wanted);
    bool wrong_type(std::string_view wanted);
    bool type_fault(const std::string& found, std::string_view wanted);
    bool skip_value();
    bool skip_container(char close);
    bool member_key(std::string& key);
    bool colon();
    bool after_member(char close, bool& more);
    bool enter();
    bool string(std::string& out);
    std::size_t raw_string_length() const;
    bool escape(std::string& out);
    bool unicode_escape(std::string& out);
    bool hex4(std::uint32_t& value);
    bool number(Number& n);
    bool digits(bool integer_part);
    bool literal(std::string_view word);
    bool value_start();

    bool at_end() const { return pos_ == text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
    unsigned char bump();
    void skip_white();

    bool fault(std::string_view what);
    bool fault_at_end(std::string_view what);
    bool fault_at(std::string_view what, std::size_t line, std::size_t column);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;    // of the next character
    std::size_t column_ = 1;  // of the next character
    std::size_t last_line_ = 1;
    std::size_t last_column_ = 1;
    int depth_ = 0;
    base::Error error_;
};

}  // namespace export_format
