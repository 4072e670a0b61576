#include "bridge/args.hpp"

#include <limits>
#include <string_view>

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
        case Json::value_t::string:
            return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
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

struct Fault {
    std::string reason;
};

std::string invalid_type(const Json& v, std::string_view wanted) {
    return "invalid type: " + found_words(v) + ", expected " + std::string(wanted);
}

std::string invalid_value(const Json& v, std::string_view wanted) {
    return "invalid value: " + found_words(v) + ", expected " + std::string(wanted);
}

// A whole number in [lo, hi]; fractions and exponents are floats in the parsed JSON.
std::variant<std::int64_t, std::uint64_t, Fault> whole(const Json& v, bool is_signed, std::uint64_t max,
                                                       std::string_view wanted) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (is_signed) {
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
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return Fault{invalid_value(v, wanted)};
        return static_cast<std::uint64_t>(i);
    }
    return Fault{invalid_type(v, wanted)};
}

std::variant<ArgValue, Fault> read_value(const Json& v, WireType t) {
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
    return Fault{"unknown wire type"};
}

}  // namespace

Result<Args> read_args(const CommandSpec& command, const Json& object) {
    static const Json no_keys = Json::object();
    const Json& obj = object.is_object() ? object : no_keys;
    std::vector<ArgValue> values;
    values.reserve(command.args.size());
    for (const ArgSpec& arg : command.args) {
        const auto fail = [&](const std::string& reason) {
            return Error("invalid args `" + std::string(arg.key) + "` for command `" +
                         std::string(command.name) + "`: " + reason);
        };
        const auto it = obj.find(arg.key);
        if (it == obj.end()) {
            if (!arg.optional)
                return fail("command " + std::string(command.name) + " missing required key " +
                            std::string(arg.key));
            values.emplace_back(std::monostate{});
            continue;
        }
        if (it->is_null()) {
            if (!arg.optional) return fail(invalid_type(*it, wanted_words(arg.type)));
            values.emplace_back(std::monostate{});
            continue;
        }
        auto read = read_value(*it, arg.type);
        if (auto* f = std::get_if<Fault>(&read)) return fail(f->reason);
        values.push_back(std::move(std::get<ArgValue>(read)));
    }
    return Args(std::move(values));
}

}  // namespace bridge
