#include "commands/export_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "bridge/json_text.hpp"
#include "platform/utf8.hpp"
#include "platform/wipe.hpp"

namespace commands {

using bridge::Error;
using bridge::Result;

ExportSession::~ExportSession() {
    for (auto* secret : {&password, &private_key, &passphrase}) {
        if (secret->has_value()) wipe_text(**secret);
    }
}

std::string default_session_type() {
    return "ssh";
}

void wipe_text(std::string& text) {
    platform::wipe_text(text);
}

namespace {

// Grows by copying into a larger buffer and wiping the old one, so no stale copy of the text is
// left behind in freed memory.
class JsonOut {
public:
    JsonOut() = default;
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;
    ~JsonOut() { wipe_text(text_); }

    void raw(std::string_view s) {
        make_room(s.size());
        text_.append(s);
    }

    void quoted(std::string_view s) {
        make_room(2 + 6 * s.size());
        bridge::append_json_bytes(text_, s);
    }

    void optional(const std::optional<std::string>& s) {
        if (s) {
            quoted(*s);
        } else {
            raw("null");
        }
    }

    void integer(std::int64_t n) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    std::string take() { return std::exchange(text_, std::string()); }

private:
    void make_room(std::size_t extra) {
        if (text_.size() + extra > text_.capacity()) grow(extra);
    }

    void grow(std::size_t extra) {
        std::string bigger;
        bigger.reserve(std::max(text_.capacity() * 2, text_.size() + extra));
        bigger.append(text_);
        wipe_text(text_);
        text_ = std::move(bigger);
    }

    std::string text_;
};

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// Recursive descent over the text with a sticky first fault. Where a fault points: at the
// character where it was recognised, that is the last character of a scalar of the wrong type or
// range, the opening bracket of a list or map of the wrong type, the closing quote of a repeated
// key, the closing brace of a record that lacks a key, or the character that breaks the syntax.
// A text that ends too early points just past its last character. Lines and columns count from
// 1; a column counts characters, not bytes.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    const Error& error() const { return error_; }

    bool document(ExportData& data) {
        static constexpr std::array<std::string_view, 3> fields{"version", "folders", "sessions"};
        const bool read = record("struct ExportData", fields, {true, true, true}, [&](std::size_t i) {
            switch (i) {
                case 0:
                    return text(data.version);
                case 1:
                    return list([&] {
                        data.folders.emplace_back();
                        return folder(data.folders.back());
                    });
                default:
                    return list([&] {
                        data.sessions.emplace_back();
                        return session(data.sessions.back());
                    });
            }
        });
        if (!read) return false;
        skip_white();
        if (!at_end()) {
            bump();
            return fault("trailing characters");
        }
        return true;
    }

private:
    bool folder(ExportFolder& f) {
        static constexpr std::array<std::string_view, 3> fields{"name", "parent_path", "order"};
        return record("struct ExportFolder", fields, {true, false, true}, [&](std::size_t i) {
            switch (i) {
                case 0:
                    return text(f.name);
                case 1:
                    return optional_text(f.parent_path);
                default:
                    return integer(f.order, "i64");
            }
        });
    }

    bool session(ExportSession& s) {
        static constexpr std::array<std::string_view, 11> fields{
            "name",     "session_type", "host",       "port",        "username", "auth_type",
            "password", "private_key",  "passphrase", "folder_path", "order"};
        static constexpr std::array<bool, 11> required{true,  false, true,  true,  true, true,
                                                       false, false, false, false, true};
        s.session_type = default_session_type();
        return record("struct ExportSession", fields, required, [&](std::size_t i) {
            switch (i) {
                case 0:
                    return text(s.name);
                case 1:
                    return text(s.session_type);
                case 2:
                    return text(s.host);
                case 3:
                    return integer(s.port, "u16");
                case 4:
                    return text(s.username);
                case 5:
                    return text(s.auth_type);
                case 6:
                    return optional_text(s.password);
                case 7:
                    return optional_text(s.private_key);
                case 8:
                    return optional_text(s.passphrase);
                case 9:
                    return optional_text(s.folder_path);
                default:
                    return integer(s.order, "i64");
            }
        });
    }

    // A record: its keys in any order, unknown ones skipped whatever their value, one of its own
    // twice refused, and once it is closed the required ones checked in field order.
    template <std::size_t N, class ReadField>
    bool record(std::string_view wanted, const std::array<std::string_view, N>& fields,
                const std::array<bool, N>& required, ReadField&& read_field) {
        if (!value_start()) return false;
        if (peek() != '{') return wrong_type(wanted);
        bump();
        if (!enter()) return false;
        std::array<bool, N> seen{};
        skip_white();
        if (at_end()) return fault_at_end("EOF while parsing an object");
        bool more = peek() != '}';
        if (!more) bump();
        while (more) {
            std::string key;
            if (!member_key(key)) return false;
            const auto index =
                static_cast<std::size_t>(std::find(fields.begin(), fields.end(), key) - fields.begin());
            if (index < N && seen[index]) return fault("duplicate field `" + key + "`");
            if (!colon()) return false;
            if (index < N) {
                seen[index] = true;
                if (!read_field(index)) return false;
            } else if (!skip_value()) {
                return false;
            }
            if (!after_member('}', more)) return false;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (required[i] && !seen[i]) return fault("missing field `" + std::string(fields[i]) + "`");
        }
        --depth_;
        return true;
    }

    template <class ReadItem>
    bool list(ReadItem&& read_item) {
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

    bool text(std::string& out) {
        if (!value_start()) return false;
        if (peek() != '"') return wrong_type("a string");
        return string(out);
    }

    bool optional_text(std::optional<std::string>& out) {
        if (!value_start()) return false;
        if (peek() == 'n') {
            out.reset();
            return literal("null");
        }
        return text(out.emplace());
    }

    template <class Int>
    bool integer(Int& out, std::string_view wanted) {
        if (!value_start()) return false;
        if (peek() != '-' && !is_digit(peek())) return wrong_type(wanted);
        Number n;
        if (!number(n)) return false;
        if (!n.integer) return type_fault(n.found(), wanted);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
        if (ec != std::errc() || value < std::numeric_limits<Int>::min() ||
            value > std::numeric_limits<Int>::max()) {
            return fault("invalid value: " + n.found() + ", expected " + std::string(wanted));
        }
        out = static_cast<Int>(value);
        return true;
    }

    // The value at the cursor is not what the field wants: read it far enough to name it.
    bool wrong_type(std::string_view wanted) {
        std::string found;
        switch (peek()) {
            case '"': {
                std::string s;
                if (!string(s)) return false;
                JsonOut quoted;
                quoted.quoted(s);
                wipe_text(s);
                found = "string " + quoted.take();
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

    bool type_fault(const std::string& found, std::string_view wanted) {
        return fault("invalid type: " + found + ", expected " + std::string(wanted));
    }

    bool skip_value() {
        if (!value_start()) return false;
        switch (peek()) {
            case '"': {
                std::string s;
                const bool read = string(s);
                wipe_text(s);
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

    bool skip_container(char close) {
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
                if (!member_key(key) || !colon()) return false;
            }
            if (!skip_value() || !after_member(close, more)) return false;
        }
        --depth_;
        return true;
    }

    bool member_key(std::string& key) {
        skip_white();
        if (at_end()) return fault_at_end("EOF while parsing an object");
        if (peek() != '"') {
            bump();
            return fault("key must be a string");
        }
        return string(key);
    }

    bool colon() {
        skip_white();
        if (at_end()) return fault_at_end("EOF while parsing an object");
        if (bump() != ':') return fault("expected `:`");
        return true;
    }

    // After a member of a list or map: a comma and another member, or the closing bracket.
    bool after_member(char close, bool& more) {
        skip_white();
        if (at_end())
            return fault_at_end(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
        const unsigned char c = bump();
        if (c == close) {
            more = false;
            return true;
        }
        if (c != ',') return fault(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        skip_white();
        if (!at_end() && peek() == close) {
            bump();
            return fault("trailing comma");
        }
        more = true;
        return true;
    }

    bool enter() {
        if (++depth_ > max_depth) return fault("recursion limit exceeded");
        return true;
    }

    // A string whose opening quote is at the cursor, decoded into out.
    bool string(std::string& out) {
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
                return fault("control character in string");
            } else if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                const std::size_t n = platform::well_formed_length(text_, pos_ - 1);
                if (n == 0) return fault("invalid unicode code point");
                out.push_back(static_cast<char>(c));
                for (std::size_t i = 1; i < n; ++i) out.push_back(static_cast<char>(bump()));
            }
        }
    }

    std::size_t raw_string_length() const {
        std::size_t i = pos_;
        while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
        return std::min(i, text_.size()) - pos_;
    }

    bool escape(std::string& out) {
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
    bool unicode_escape(std::string& out) {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fault("lone surrogate in hex escape");
            bump();
            bump();
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fault("lone surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    bool hex4(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fault_at_end("EOF while parsing a string");
            const int digit = hex_value(bump());
            if (digit < 0) return fault("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    struct Number {
        std::string_view text;
        bool integer = true;
        std::string found() const {
            return (integer ? "integer `" : "floating point `") + std::string(text) + "`";
        }
    };

    // The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Number& n) {
        const std::size_t start = pos_;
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
        n.text = text_.substr(start, pos_ - start);
        return true;
    }

    // One or more digits; an integer part may not have a leading zero.
    bool digits(bool integer_part) {
        if (at_end()) return fault_at_end("EOF while parsing a value");
        if (!is_digit(bump())) return fault("invalid number");
        const bool leading_zero = text_[pos_ - 1] == '0';
        if (integer_part && leading_zero) {
            if (!at_end() && is_digit(peek())) {
                bump();
                return fault("invalid number");
            }
            return true;
        }
        while (!at_end() && is_digit(peek())) bump();
        return true;
    }

    bool literal(std::string_view word) {
        for (const char expected : word) {
            if (at_end()) return fault_at_end("EOF while parsing a value");
            if (bump() != static_cast<unsigned char>(expected)) return fault("invalid literal");
        }
        return true;
    }

    bool value_start() {
        skip_white();
        if (at_end()) return fault_at_end("EOF while parsing a value");
        return true;
    }

    bool at_end() const { return pos_ == text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

    unsigned char bump() {
        const auto c = static_cast<unsigned char>(text_[pos_++]);
        // A continuation byte belongs to the character it continues.
        if ((c & 0xC0) != 0x80) {
            last_line_ = line_;
            last_column_ = column_;
            ++column_;
        }
        if (c == '\n') {
            ++line_;
            column_ = 1;
        }
        return c;
    }

    void skip_white() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }

    bool fault(std::string_view what) { return fault_at(what, last_line_, last_column_); }
    bool fault_at_end(std::string_view what) { return fault_at(what, line_, column_); }
    bool fault_at(std::string_view what, std::size_t line, std::size_t column) {
        error_ = Error(std::string(what) + " at line " + std::to_string(line) + " column " +
                       std::to_string(column));
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;    // of the next character
    std::size_t column_ = 1;  // of the next character
    std::size_t last_line_ = 1;
    std::size_t last_column_ = 1;
    int depth_ = 0;
    Error error_;
};

}  // namespace

std::string write_export_json(const ExportData& data) {
    JsonOut out;
    out.raw("{\"version\":");
    out.quoted(data.version);
    out.raw(",\"folders\":[");
    for (std::size_t i = 0; i < data.folders.size(); ++i) {
        const ExportFolder& f = data.folders[i];
        out.raw(i == 0 ? "{\"name\":" : ",{\"name\":");
        out.quoted(f.name);
        out.raw(",\"parent_path\":");
        out.optional(f.parent_path);
        out.raw(",\"order\":");
        out.integer(f.order);
        out.raw("}");
    }
    out.raw("],\"sessions\":[");
    for (std::size_t i = 0; i < data.sessions.size(); ++i) {
        const ExportSession& s = data.sessions[i];
        out.raw(i == 0 ? "{\"name\":" : ",{\"name\":");
        out.quoted(s.name);
        out.raw(",\"session_type\":");
        out.quoted(s.session_type);
        out.raw(",\"host\":");
        out.quoted(s.host);
        out.raw(",\"port\":");
        out.integer(s.port);
        out.raw(",\"username\":");
        out.quoted(s.username);
        out.raw(",\"auth_type\":");
        out.quoted(s.auth_type);
        out.raw(",\"password\":");
        out.optional(s.password);
        out.raw(",\"private_key\":");
        out.optional(s.private_key);
        out.raw(",\"passphrase\":");
        out.optional(s.passphrase);
        out.raw(",\"folder_path\":");
        out.optional(s.folder_path);
        out.raw(",\"order\":");
        out.integer(s.order);
        out.raw("}");
    }
    out.raw("]}");
    return out.take();
}

Result<ExportData> read_export_json(std::string_view text) {
    ExportData data;
    Reader reader(text);
    if (!reader.document(data)) return reader.error();
    return data;
}

}  // namespace commands
