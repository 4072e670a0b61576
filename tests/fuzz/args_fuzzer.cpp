#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "bridge/args.hpp"
#include "bridge/command_table.hpp"
#include "platform/utf8.hpp"

// Every command's entry reads any argument object to either its values, each equal to the JSON
// it came from, or one failure text that names the first argument that cannot be read.
namespace {

using bridge::Args;
using bridge::ArgSpec;
using bridge::CommandSpec;
using bridge::Json;
using bridge::WireType;

void require(bool holds, const char* what, const CommandSpec& command) {
    if (holds) return;
    std::fprintf(stderr, "%s (command %.*s)\n", what, static_cast<int>(command.name.size()),
                 command.name.data());
    std::abort();
}

// The whole number a JSON value holds, when it holds one that fits in [lo, hi].
bool whole_in(const Json& j, long double lo, long double hi, long double& out) {
    if (j.is_number_unsigned()) {
        out = static_cast<long double>(j.get<std::uint64_t>());
    } else if (j.is_number_integer()) {
        out = static_cast<long double>(j.get<std::int64_t>());
    } else {
        return false;
    }
    return out >= lo && out <= hi;
}

bool same_unsigned(const Json& j, std::uint64_t value, std::uint64_t max) {
    long double n = 0;
    return whole_in(j, 0, static_cast<long double>(max), n) && n == static_cast<long double>(value);
}

bool same_signed(const Json& j, std::int64_t value) {
    long double n = 0;
    return whole_in(j, static_cast<long double>(std::numeric_limits<std::int64_t>::min()),
                    static_cast<long double>(std::numeric_limits<std::int64_t>::max()), n) &&
           n == static_cast<long double>(value);
}

// The value read for an argument equals the JSON value j it was read from.
bool read_as_sent(const Args& args, const ArgSpec& spec, const Json& j) {
    const std::string_view key = spec.key;
    if (spec.optional) {
        if (spec.type == WireType::text) {
            const auto value = args.opt_text(key);
            return j.is_string() && value && *value == j.get_ref<const std::string&>();
        }
        const auto value = args.opt_i64(key);
        return spec.type == WireType::i64 && value && same_signed(j, *value);
    }
    switch (spec.type) {
        case WireType::text:
            return j.is_string() && args.text(key) == j.get_ref<const std::string&>();
        case WireType::boolean:
            return j.is_boolean() && args.boolean(key) == j.get<bool>();
        case WireType::u16:
            return same_unsigned(j, args.u16(key), std::numeric_limits<std::uint16_t>::max());
        case WireType::u32:
            return same_unsigned(j, args.u32(key), std::numeric_limits<std::uint32_t>::max());
        case WireType::u64:
            return same_unsigned(j, args.u64(key), std::numeric_limits<std::uint64_t>::max());
        case WireType::i64:
            return same_signed(j, args.i64(key));
        case WireType::bytes: {
            const auto& bytes = args.bytes(key);
            if (!j.is_array() || j.size() != bytes.size()) return false;
            for (std::size_t k = 0; k < bytes.size(); ++k)
                if (!same_unsigned(j[k], bytes[k], 255)) return false;
            return true;
        }
        case WireType::text_list: {
            const auto& texts = args.text_list(key);
            if (!j.is_array() || j.size() != texts.size()) return false;
            for (std::size_t k = 0; k < texts.size(); ++k)
                if (!j[k].is_string() || j[k].get_ref<const std::string&>() != texts[k]) return false;
            return true;
        }
        case WireType::pair_list: {
            const auto& pairs = args.pairs(key);
            if (!j.is_array() || j.size() != pairs.size()) return false;
            for (std::size_t k = 0; k < pairs.size(); ++k)
                if (!j[k].is_array() || j[k].size() != 2 || !same_signed(j[k][0], pairs[k].first) ||
                    !same_signed(j[k][1], pairs[k].second))
                    return false;
            return true;
        }
    }
    return false;
}

// A handler reads an argument that may be left out only through these two accessors.
bool read_as_absent(const Args& args, const ArgSpec& spec) {
    if (spec.type == WireType::text) return !args.opt_text(spec.key).has_value();
    if (spec.type == WireType::i64) return !args.opt_i64(spec.key).has_value();
    return false;
}

void check_read(const CommandSpec& command, const Json& object, const Args& args) {
    require(args.size() == command.args.size(), "an argument count other than the table's", command);
    const Json no_keys = Json::object();
    const Json& keys = object.is_object() ? object : no_keys;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const ArgSpec& spec = command.args[i];
        const auto it = keys.find(spec.key);
        if (it == keys.end() || it->is_null()) {
            require(spec.optional, "a required argument read without a value", command);
            require(read_as_absent(args, spec), "an absent argument read with a value", command);
        } else {
            require(read_as_sent(args, spec, *it), "a value read otherwise than it was sent", command);
        }
    }
}

void check_refusal(const CommandSpec& command, const Json& object, const std::string& text) {
    require(platform::is_valid_utf8(text), "a failure text that is not UTF-8", command);
    std::size_t failed = command.args.size();
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const std::string head = "invalid args `" + std::string(command.args[i].key) + "` for command `" +
                                 std::string(command.name) + "`: ";
        if (text.size() > head.size() && text.starts_with(head)) failed = i;
    }
    require(failed < command.args.size(), "a failure text that names no argument of the command", command);
    // The arguments before the one named all read; the one named fails alone with the same text.
    const CommandSpec before{command.name, {command.args.begin(), command.args.begin() + failed}};
    require(bridge::read_args(before, object).ok(), "an earlier argument that does not read", command);
    const CommandSpec alone{command.name, {command.args[failed]}};
    const auto again = bridge::read_args(alone, object);
    require(!again.ok() && again.error().message() == text, "the named argument reads alone", command);
}

// Input that is not JSON still tests the readers: every key of every command carries its bytes
// as one string, which need not be UTF-8 when a call is made in-process.
Json object_of(std::string_view input) {
    Json parsed = Json::parse(input, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    Json object = Json::object();
    for (const CommandSpec& command : bridge::command_table())
        for (const ArgSpec& arg : command.args) object[std::string(arg.key)] = std::string(input);
    return object;
}

// The input lane's quick look names a call's terminal before the full reader has run: wherever
// it gives a value for a text that is JSON, the full reader must give the member that value.
void check_peek(std::string_view input) {
    static const CommandSpec lane{"peek_text_member", {}};
    for (const std::string_view key : {"connectionId", "command"}) {
        const auto peeked = bridge::peek_text_member(input, key);
        if (!peeked) continue;
        const Json parsed = Json::parse(input, nullptr, false);
        if (parsed.is_discarded()) continue;
        const auto it = parsed.is_object() ? parsed.find(key) : parsed.end();
        require(it != parsed.end() && it->is_string() && it->get_ref<const std::string&>() == *peeked,
                "the quick look disagrees with the reader", lane);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_peek(input);
    const Json object = object_of(input);
    for (const CommandSpec& command : bridge::command_table()) {
        try {
            const auto read = bridge::read_args(command, object);
            if (read.ok()) {
                check_read(command, object, read.value());
            } else {
                check_refusal(command, object, read.error().message());
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception: %s\n", e.what());
            require(false, "the reader threw", command);
        }
    }
    return 0;
}
