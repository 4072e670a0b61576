/*
 * Checks a call's JSON arguments against the command's table and turns them into typed values.
 * read_args walks the table in order, read_value converts one member by its wire type, and the
 * first mismatch ends the reading with a text that names the key, the command and the reason. Args
 * keeps one value per table entry, in table order, which is what lets index_of answer with a table
 * position. Apart from that, peek_text_member finds one text member by scanning the raw text,
 * without building the JSON tree, and answers none whenever the full reader is needed to decide.
 */
#include "bridge/args.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "bridge/json_text.hpp"
#include "platform/wipe.hpp"

namespace bridge {

namespace {

// The words of the reasons, chosen once: what was found, and what each wire type wants.
std::string found_words(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::string: {
            std::string words = "string ";
            append_quoted_start(words, v.get_ref<const std::string&>());
            return words;
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string_view wanted_words(WireType t) {
    switch (t) {
        case WireType::text:
            return "a string";
        case WireType::boolean:
            return "a boolean";
        case WireType::u16:
            return "u16";
        case WireType::u32:
            return "u32";
        case WireType::u64:
            return "u64";
        case WireType::i64:
            return "i64";
        case WireType::bytes:
            return "a sequence of u8";
        case WireType::text_list:
            return "a sequence of strings";
        case WireType::pair_list:
            return "a sequence of [i64, i64] pairs";
    }
    return "a value";
}

// A type of its own, so that a variant can tell a reason from a text that was read as a value.
struct Fault {
    std::string reason;
};

// For a value of the wrong kind, such as a string where a number is wanted.
std::string invalid_type(const Json& v, std::string_view wanted) {
    return "invalid type: " + found_words(v) + ", expected " + std::string(wanted);
}

// For a whole number outside the wanted range: 70000 for a u16 reads "invalid value: integer
// `70000`, expected u16".
std::string invalid_value(const Json& v, std::string_view wanted) {
    return "invalid value: " + found_words(v) + ", expected " + std::string(wanted);
}

// A whole number in [lo, hi]; fractions and exponents are floats in the parsed JSON.
std::variant<std::int64_t, std::uint64_t, Fault> whole(const Json& v, bool is_signed, std::uint64_t max,
                                                       std::string_view wanted) {
    // Asked first because is_number_integer() is also true for unsigned numbers. The parser stores
    // a number without a minus sign as unsigned, so a signed argument of 5 comes through here too.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (is_signed) {
            // Above the largest int64 the cast below would change the number; `max` plays no part
            // for signed types, and callers pass 0 for it.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Fault{invalid_value(v, wanted)};
            return static_cast<std::int64_t>(u);
        }
        if (u > max) return Fault{invalid_value(v, wanted)};
        return u;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (is_signed) return i;
        // The sign is tested before the cast: -1 would turn into the largest uint64 and pass as a
        // u64.
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return Fault{invalid_value(v, wanted)};
        return static_cast<std::uint64_t>(i);
    }
    // 1.0 and 1e3 end here as well, reported as floating point, even though their values are
    // whole.
    return Fault{invalid_type(v, wanted)};
}

std::variant<ArgValue, Fault> read_value(const Json& v, WireType t) {
    // The range is checked by type, but u16, u32 and u64 are all stored as uint64, so a reader of
    // the value has to get it as that.
    const auto unsigned_of = [&](std::uint64_t max) -> std::variant<ArgValue, Fault> {
        auto r = whole(v, false, max, wanted_words(t));
        if (auto* f = std::get_if<Fault>(&r)) return *f;
        return ArgValue{std::get<std::uint64_t>(r)};
    };
    switch (t) {
        case WireType::text:
            if (!v.is_string()) return Fault{invalid_type(v, wanted_words(t))};
            return ArgValue{v.get<std::string>()};
        case WireType::boolean:
            if (!v.is_boolean()) return Fault{invalid_type(v, wanted_words(t))};
            return ArgValue{v.get<bool>()};
        case WireType::u16:
            return unsigned_of(std::numeric_limits<std::uint16_t>::max());
        case WireType::u32:
            return unsigned_of(std::numeric_limits<std::uint32_t>::max());
        case WireType::u64:
            return unsigned_of(std::numeric_limits<std::uint64_t>::max());
        case WireType::i64: {
            auto r = whole(v, true, 0, wanted_words(t));
            if (auto* f = std::get_if<Fault>(&r)) return *f;
            return ArgValue{std::get<std::int64_t>(r)};
        }
        case WireType::bytes: {
            if (!v.is_array()) return Fault{invalid_type(v, wanted_words(t))};
            Bytes out;
            out.reserve(v.size());
            for (const auto& e : v) {
                // Each element is held to 0..255 and reported by itself: [1, 256] fails with
                // "invalid value: integer `256`, expected u8", and nothing of the list is kept.
                auto r = whole(e, false, 255, "u8");
                if (auto* f = std::get_if<Fault>(&r)) return *f;
                out.push_back(static_cast<std::uint8_t>(std::get<std::uint64_t>(r)));
            }
            return ArgValue{std::move(out)};
        }
        case WireType::text_list: {
            if (!v.is_array()) return Fault{invalid_type(v, wanted_words(t))};
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_string()) return Fault{invalid_type(e, "a string")};
                out.push_back(e.get<std::string>());
            }
            return ArgValue{std::move(out)};
        }
        case WireType::pair_list: {
            if (!v.is_array()) return Fault{invalid_type(v, wanted_words(t))};
            OrderPairs out;
            out.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_array()) return Fault{invalid_type(e, "a tuple of size 2")};
                // The length is settled before the members are read by index, so [7] is refused as
                // "invalid length 1" and e[1] is never touched on it.
                if (e.size() != 2)
                    return Fault{"invalid length " + std::to_string(e.size()) +
                                 ", expected a tuple of size 2"};
                std::int64_t members[2];
                for (std::size_t k = 0; k < 2; ++k) {
                    auto r = whole(e[k], true, 0, "i64");
                    if (auto* f = std::get_if<Fault>(&r)) return *f;
                    members[k] = std::get<std::int64_t>(r);
                }
                out.emplace_back(members[0], members[1]);
            }
            return ArgValue{std::move(out)};
        }
    }
    // Reached only by a type that has no case above; a new wire type needs one here and in
    // wanted_words.
    return Fault{"unknown wire type"};
}

}  // namespace

// Texts may hold secrets, so those still held, single or in a list, are wiped before their memory
// is given back. A text that was moved out or copied elsewhere is not covered by this.
Args::~Args() {
    for (ArgValue& value : values_) {
        if (auto* text = std::get_if<std::string>(&value)) platform::wipe_text(*text);
        if (auto* texts = std::get_if<std::vector<std::string>>(&value))
            for (std::string& text : *texts) platform::wipe_text(text);
    }
}

// Type and optional flag must both match the table, not just the key. A mismatch is a mistake in
// the program rather than in the page's input, which is why it throws instead of returning an
// Error.
std::size_t Args::index_of(std::string_view key, WireType type, bool optional) const {
    const auto& table = command_->args;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key != key) continue;
        if (table[i].type == type && table[i].optional == optional) return i;
        const auto words = [](WireType t, bool o) {
            return std::string(wanted_words(t)) + (o ? " or null" : "");
        };
        throw std::logic_error("argument `" + std::string(key) + "` of command `" +
                               std::string(command_->name) + "` is " +
                               words(table[i].type, table[i].optional) + ", not " + words(type, optional));
    }
    throw std::logic_error("command `" + std::string(command_->name) + "` has no argument `" +
                           std::string(key) + "`");
}

base::Result<Args> read_args(const CommandSpec& command, const Json& object) {
    // Arguments that are no object count as an empty one: a command without required arguments
    // still runs, and another fails on its first required key. Keys the table does not list are
    // ignored.
    static const Json no_keys = Json::object();
    const Json& obj = object.is_object() ? object : no_keys;
    std::vector<ArgValue> values;
    values.reserve(command.args.size());
    for (const ArgSpec& arg : command.args) {
        const auto fail = [&](const std::string& reason) {
            return base::Error("invalid args `" + std::string(arg.key) + "` for command `" +
                               std::string(command.name) + "`: " + reason);
        };
        const auto it = obj.find(arg.key);
        if (it == obj.end()) {
            if (!arg.optional)
                return fail("command " + std::string(command.name) + " missing required key " +
                            std::string(arg.key));
            // An absent optional argument still takes its slot; skipping it would shift each later
            // value away from its table position.
            values.emplace_back(std::monostate{});
            continue;
        }
        if (it->is_null()) {
            // A required key that is present but null is a type error, unlike a missing key:
            // "invalid type: null, expected u16". For an optional argument the two cases read the
            // same.
            if (!arg.optional) return fail(invalid_type(*it, wanted_words(arg.type)));
            values.emplace_back(std::monostate{});
            continue;
        }
        auto read = read_value(*it, arg.type);
        if (auto* f = std::get_if<Fault>(&read)) return fail(f->reason);
        values.push_back(std::move(std::get<ArgValue>(read)));
    }
    return Args(command, std::move(values));
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

// Just past the string token that opens at `at`: its first quote not escaped by an odd run of
// backslashes. npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t at) {
    // `at` must be the opening quote, so the search starts one past it. At the very end of the
    // text memchr gets a length of 0 and finds nothing.
    std::size_t from = at + 1;
    for (;;) {
        const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
        if (hit == nullptr) return npos;
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // The count stops at the opening quote and so never reaches text before the token. One
        // backslash before a quote escapes it and the search goes on; two are an escaped
        // backslash, so the quote closes the string.
        std::size_t backslashes = 0;
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

// A string token decoded by the full reader itself, so escapes read the same; none when it is
// not one.
std::optional<std::string> decoded(std::string_view token) {
    // With exceptions turned off, a token that does not parse gives a discarded value, which is no
    // string either.
    const auto value = nlohmann::json::parse(token, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

// Gives a text only when the key occurs exactly once, with a string value, in a flat object that
// spans the whole input: {"a":1,"id":"x"} gives x for id. None does not mean that the input is
// bad, only that this scan cannot tell.
std::optional<std::string> peek_text_member(std::string_view text, std::string_view key) {
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    at = skip_space(text, at + 1);
    std::optional<std::string> found;
    int times = 0;
    while (at < text.size() && text[at] == '"') {
        const std::size_t name_end = string_end(text, at);
        if (name_end == npos) return std::nullopt;
        const std::string_view name_token = text.substr(at, name_end - at);
        bool is_key = false;
        if (name_token.find('\\') == npos) {
            is_key = name_token.substr(1, name_token.size() - 2) == key;
        } else {
            const auto name = decoded(name_token);
            if (!name) return std::nullopt;
            is_key = *name == key;
        }
        at = skip_space(text, name_end);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        at = skip_space(text, at + 1);
        if (at >= text.size()) return std::nullopt;
        std::size_t value_end = at;
        if (text[at] == '"') {
            value_end = string_end(text, at);
            if (value_end == npos) return std::nullopt;
            if (is_key) {
                ++times;
                found = decoded(text.substr(at, value_end - at));
                if (!found) return std::nullopt;
            }
        } else {
            // A number, true, false or null; anything nested is left to the full reader.
            if (is_key || text[at] == '{' || text[at] == '[') return std::nullopt;
            // Only the end of the value is looked for; its spelling is not checked, so a found
            // text does not prove that the whole object parses.
            while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}' &&
                   !is_json_space(text[value_end]))
                ++value_end;
        }
        at = skip_space(text, value_end);
        // After a comma the loop's condition asks for another quote, so {"id":"x",} leaves the
        // loop and gives none although id was found.
        if (at < text.size() && text[at] == ',') {
            at = skip_space(text, at + 1);
            continue;
        }
        if (at >= text.size() || text[at] != '}') return std::nullopt;
        // Checked only at the closing brace, because a second member with the same key may come
        // late: {"id":"x","id":"y"} counts two and gives none rather than pick one.
        if (skip_space(text, at + 1) != text.size() || times != 1) return std::nullopt;
        return found;
    }
    return std::nullopt;  // "{}", a trailing comma, or a member name that is no string
}

}  // namespace bridge
