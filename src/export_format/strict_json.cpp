/*
 * Reads JSON in one forward pass over a text, driven by the caller: it asks for the type it
 * expects and gets the value, or false with a message and position in `error_`. The cursor moves
 * one byte at a time through bump(), which also tracks line and column. Values under unknown keys
 * are parsed by the same rules and thrown away. After a false the cursor and `depth_` stay
 * wherever the fault left them, so the callers stop at once and pass the false upward.
 */
#include "export_format/strict_json.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <stdexcept>

#include "bridge/json_text.hpp"
#include "platform/utf8.hpp"
#include "platform/wipe.hpp"

namespace export_format {

namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for anything that is not a hex digit; hex4 relies on that.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the length by the size of the code point: U+00E9 is below 0x800 and becomes 0xC0 | 3 and
// 0x80 | 0x29, the bytes C3 A9. Surrogates do not get here, as unicode_escape refuses them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Only unknown keys can nest; a bound keeps a hostile file from exhausting the stack.
constexpr int max_depth = 128;

}  // namespace

bool StrictJsonReader::end() {
    skip_white();
    if (!at_end()) {
        // Consumes the stray character first, because fault() reports the position of the last one
        // consumed. The same pattern returns in many places below.
        bump();
        return fault("trailing characters");
    }
    return true;
}

// Reads one object, whose keys may come in whatever order. For each known key `read_field` gets
// its index in `fields` and must consume exactly one value.
bool StrictJsonReader::record(std::string_view wanted, std::span<const JsonField> fields,
                              const std::function<bool(std::size_t)>& read_field) {
    // `seen` has one bit per field and no room beyond max_fields.
    if (fields.size() > max_fields) throw std::logic_error("a record of more than 64 fields");
    if (!value_start()) return false;
    if (peek() != '{') return wrong_type(wanted);
    bump();
    if (!enter()) return false;
    std::bitset<max_fields> seen;
    skip_white();
    if (at_end()) return fault_at_end("EOF while parsing an object");
    // An empty object skips the loop, but still has to pass the check for required fields.
    bool more = peek() != '}';
    if (!more) bump();
    while (more) {
        std::string key;
        if (!member_key(key)) return false;
        // An index equal to fields.size() means that the key is unknown.
        const auto index = static_cast<std::size_t>(
            std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.key == key; }) -
            fields.begin());
        // Only known keys are checked for repeats; an unknown key may occur twice. The check
        // precedes the colon, so the position reported is the key's closing quote.
        if (index < fields.size() && seen[index]) return fault("duplicate field `" + key + "`");
        if (!colon()) return false;
        if (index < fields.size()) {
            seen[index] = true;
            if (!read_field(index)) return false;
        } else if (!skip_value()) {
            return false;
        }
        if (!after_member('}', more)) return false;
    }
    // Runs after the closing brace and names the first missing field in the order of `fields`, not
    // of the text.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return fault("missing field `" + std::string(fields[i].key) + "`");
    }
    // Balances enter(), so that depth counts nesting and not the number of containers read.
    --depth_;
    return true;
}

// `read_item` is called with the cursor before an item and must consume exactly that value; commas
// and brackets are handled here.
bool StrictJsonReader::list(const std::function<bool()>& read_item) {
    if (!value_start()) return false;
    if (peek() != '[') return wrong_type("a sequence");
    bump();
    if (!enter()) return false;
    skip_white();
    if (at_end()) return fault_at_end("EOF while parsing a list");
    bool more = peek() != ']';
    if (!more) bump();
    while (more) {
        if (!read_item()) return false;
        if (!after_member(']', more)) return false;
    }
    --depth_;
    return true;
}

bool StrictJsonReader::text(std::string& out) {
    if (!value_start()) return false;
    if (peek() != '"') return wrong_type("a string");
    return string(out);
}

bool StrictJsonReader::optional_text(std::optional<std::string>& out) {
    if (!value_start()) return false;
    // No other JSON value starts with n, so one character decides; a misspelt "nul]" then fails
    // inside literal().
    if (peek() == 'n') {
        out.reset();
        return literal("null");
    }
    // emplace() puts an empty string in place for text() to fill.
    return text(out.emplace());
}

// Both bounds are inclusive, and `out` keeps its old value on failure.
bool StrictJsonReader::integer_within(std::int64_t& out, std::int64_t min, std::int64_t max,
                                      std::string_view wanted) {
    if (!value_start()) return false;
    if (peek() != '-' && !is_digit(peek())) return wrong_type(wanted);
    Number n;
    if (!number(n)) return false;
    // Judged by spelling, not by value: 1.0 and 1e3 are refused although they are whole numbers.
    if (!n.integer) return type_fault(n.found(), wanted);
    std::int64_t value = 0;
    const std::errc ec = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value).ec;
    // from_chars reports numbers beyond 64 bits, and the bounds catch the rest: 70000 against a
    // maximum of 65535 reads "invalid value: integer `70000`", followed by the wanted type.
    if (ec != std::errc() || value < min || value > max) {
        return fault("invalid value: " + n.found() + ", expected " + std::string(wanted));
    }
    out = value;
    return true;
}

// The value at the cursor is not what the field wants: read it far enough to name it.
bool StrictJsonReader::wrong_type(std::string_view wanted) {
    std::string found;
    switch (peek()) {
        case '"': {
            std::string s;
            // A malformed string reports its own syntax fault instead of the type fault.
            if (!string(s)) return false;
            found = "string ";
            bridge::append_quoted_start(found, s, true);
            // The string may be a secret under the wrong key, so the scratch copy is wiped once
            // its start is quoted.
            platform::wipe_text(s);
            break;
        }
        case 't':
            if (!literal("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!literal("false")) return false;
            found = "boolean `false`";
            break;
        case 'n':
            if (!literal("null")) return false;
            found = "null";
            break;
        case '[':
            // The opening bracket is enough to name the type, and the fault then points at it.
            bump();
            found = "sequence";
            break;
        case '{':
            bump();
            found = "map";
            break;
        default: {
            if (peek() != '-' && !is_digit(peek())) {
                bump();
                return fault("expected value");
            }
            Number n;
            if (!number(n)) return false;
            found = n.found();
        }
    }
    return type_fault(found, wanted);
}

bool StrictJsonReader::type_fault(const std::string& found, std::string_view wanted) {
    return fault("invalid type: " + found + ", expected " + std::string(wanted));
}

// Unknown values get the full syntax check, so broken JSON fails even under a key that nobody
// reads.
bool StrictJsonReader::skip_value() {
    if (!value_start()) return false;
    switch (peek()) {
        case '"': {
            std::string s;
            const bool read = string(s);
            // Wiped whether the string was read whole or only in part.
            platform::wipe_text(s);
            return read;
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '[':
            return skip_container(']');
        case '{':
            return skip_container('}');
        default: {
            if (peek() != '-' && !is_digit(peek())) {
                bump();
                return fault("expected value");
            }
            Number n;
            return number(n);
        }
    }
}

// Calls skip_value for each member, which calls back here for nested containers; enter() bounds
// that recursion.
bool StrictJsonReader::skip_container(char close) {
    bump();
    if (!enter()) return false;
    skip_white();
    if (at_end())
        return fault_at_end(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    bool more = peek() != close;
    if (!more) bump();
    while (more) {
        if (close == '}') {
            std::string key;
            // Objects have a key and colon before each value, lists do not; the rest of the loop
            // is shared.
            if (!member_key(key) || !colon()) return false;
        }
        if (!skip_value() || !after_member(close, more)) return false;
    }
    --depth_;
    return true;
}

bool StrictJsonReader::member_key(std::string& key) {
    skip_white();
    if (at_end()) return fault_at_end("EOF while parsing an object");
    if (peek() != '"') {
        bump();
        return fault("key must be a string");
    }
    return string(key);
}

bool StrictJsonReader::colon() {
    skip_white();
    if (at_end()) return fault_at_end("EOF while parsing an object");
    // Consumed before the comparison, so the fault points at the character found in the colon's
    // place.
    if (bump() != ':') return fault("expected `:`");
    return true;
}

// After a member of a list or map: a comma and another member, or the closing bracket.
bool StrictJsonReader::after_member(char close, bool& more) {
    skip_white();
    if (at_end())
        return fault_at_end(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    const unsigned char c = bump();
    if (c == close) {
        // `more` tells the caller's loop whether another member follows; the closing bracket is
        // already consumed by then.
        more = false;
        return true;
    }
    if (c != ',') return fault(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    skip_white();
    // Catches "[1,]" here, with a clearer message and the bracket's position, before the loop
    // tries to read a value there.
    if (!at_end() && peek() == close) {
        bump();
        return fault("trailing comma");
    }
    more = true;
    return true;
}

bool StrictJsonReader::enter() {
    // Counts records and lists as well as skipped values: the 128th open container is accepted,
    // the 129th refused.
    if (++depth_ > max_depth) return fault("recursion limit exceeded");
    return true;
}

// A string whose opening quote is at the cursor, decoded into out.
bool StrictJsonReader::string(std::string& out) {
    bump();
    out.clear();
    // Decoding never lengthens the text, so the buffer never moves and leaves no partial
    // copy of a secret behind.
    out.reserve(raw_string_length());
    while (true) {
        if (at_end()) return fault_at_end("EOF while parsing a string");
        const unsigned char c = bump();
        if (c == '"') return true;
        if (c == '\\') {
            if (!escape(out)) return false;
        } else if (c < 0x20) {
            // Raw control characters, line breaks included, must be written as escapes inside a
            // string.
            return fault("control character in string");
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // bump() has already passed the lead byte, hence pos_ - 1. The length covers the whole
            // sequence, and the loop below copies the bytes after the lead.
            const std::size_t n = platform::well_formed_length(text_, pos_ - 1);
            if (n == 0) return fault("invalid unicode code point");
            out.push_back(static_cast<char>(c));
            for (std::size_t i = 1; i < n; ++i) out.push_back(static_cast<char>(bump()));
        }
    }
}

std::size_t StrictJsonReader::raw_string_length() const {
    // Starts after the opening quote. A backslash skips the character after it, so an escaped
    // quote does not end the scan: ab\"c counts 5 raw bytes and decodes to 4.
    std::size_t i = pos_;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    // A backslash as the last byte of the text moves `i` one past the end.
    return std::min(i, text_.size()) - pos_;
}

// The backslash is already consumed; the character after it decides.
bool StrictJsonReader::escape(std::string& out) {
    if (at_end()) return fault_at_end("EOF while parsing a string");
    switch (bump()) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            return unicode_escape(out);
        default:
            return fault("invalid escape");
    }
}

// \uXXXX; a code point above the BMP comes as a surrogate pair, and a lone half is refused.
bool StrictJsonReader::unicode_escape(std::string& out) {
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low half cannot come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // The high half must be followed directly by another escape; substr gives a shorter view
        // near the end of the text, which fails the comparison too.
        if (text_.substr(pos_, 2) != "\\u") return fault("lone surrogate in hex escape");
        bump();
        bump();
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fault("lone surrogate in hex escape");
        // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
}

bool StrictJsonReader::hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fault_at_end("EOF while parsing a string");
        const int digit = hex_value(bump());
        if (digit < 0) return fault("invalid escape");
        // Four digits, most significant first: 00e9 gives 14 * 16 + 9 = 233.
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

std::string StrictJsonReader::Number::found() const {
    std::string words = integer ? "integer `" : "floating point `";
    // A number is plain ASCII, so cutting by bytes cannot split a character.
    words += text.substr(0, bridge::quoted_characters);
    if (text.size() > bridge::quoted_characters) words += bridge::cut_mark;
    return words + "`";
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool StrictJsonReader::number(Number& n) {
    const std::size_t start = pos_;
    // Holds until a fraction or an exponent turns up.
    n.integer = true;
    if (peek() == '-') bump();
    if (!digits(true)) return false;
    if (!at_end() && peek() == '.') {
        n.integer = false;
        bump();
        if (!digits(false)) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        n.integer = false;
        bump();
        if (!at_end() && (peek() == '+' || peek() == '-')) bump();
        if (!digits(false)) return false;
    }
    // A view into the text being read, not a copy, with the sign included.
    n.text = text_.substr(start, pos_ - start);
    return true;
}

// One or more digits; an integer part may not have a leading zero.
bool StrictJsonReader::digits(bool integer_part) {
    if (at_end()) return fault_at_end("EOF while parsing a value");
    if (!is_digit(bump())) return fault("invalid number");
    const bool leading_zero = text_[pos_ - 1] == '0';
    if (integer_part && leading_zero) {
        // After a leading zero another digit is a fault, so "01" is refused while "0", "-0" and
        // "0.5" pass.
        if (!at_end() && is_digit(peek())) {
            bump();
            return fault("invalid number");
        }
        return true;
    }
    while (!at_end() && is_digit(peek())) bump();
    return true;
}

// Does not look past the word: in "nullx" the x is left for the next step, which expects a comma,
// a bracket or the end.
bool StrictJsonReader::literal(std::string_view word) {
    for (const char expected : word) {
        if (at_end()) return fault_at_end("EOF while parsing a value");
        if (bump() != static_cast<unsigned char>(expected)) return fault("invalid literal");
    }
    return true;
}

bool StrictJsonReader::value_start() {
    skip_white();
    if (at_end()) return fault_at_end("EOF while parsing a value");
    return true;
}

// The caller must have made sure that the text is not at its end.
unsigned char StrictJsonReader::bump() {
    const auto c = static_cast<unsigned char>(text_[pos_++]);
    // A continuation byte belongs to the character it continues.
    if ((c & 0xC0) != 0x80) {
        // Keeps the position of the character being consumed, so fault() can name it after the
        // cursor has moved on. Columns therefore count characters: "é" takes two bytes but one
        // column.
        last_line_ = line_;
        last_column_ = column_;
        ++column_;
    }
    if (c == '\n') {
        // Comes after the position was saved, so a fault on the line break itself still names the
        // old line.
        ++line_;
        column_ = 1;
    }
    return c;
}

void StrictJsonReader::skip_white() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
}

// For faults at a character that bump() has just consumed.
bool StrictJsonReader::fault(std::string_view what) {
    return fault_at(what, last_line_, last_column_);
}

// When the text runs out there is no offending character, so this names the place where the next
// one would have stood.
bool StrictJsonReader::fault_at_end(std::string_view what) {
    return fault_at(what, line_, column_);
}

bool StrictJsonReader::fault_at(std::string_view what, std::size_t line, std::size_t column) {
    error_ = base::Error(std::string(what) + " at line " + std::to_string(line) + " column " +
                         std::to_string(column));
    // The constant false lets callers store the error and leave in a single return statement.
    return false;
}

}  // namespace export_format
