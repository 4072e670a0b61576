#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "bridge/call_page.hpp"
#include "bridge/command_table.hpp"

namespace bridge {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using OrderPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// One read argument; monostate is an optional argument without a value.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, Bytes,
                              std::vector<std::string>, OrderPairs>;

// The arguments of one call, read and checked against its command's table. Handlers read each
// one by its key; the key must name an argument of the table, of the type and optionality the
// accessor reads (the opt_ ones read "X or null"), else the handler does not match its table: a
// bug, which throws std::logic_error. The accessors by position serve the bridge's own tests.
// Its texts are wiped when it goes: passwords, keys and what is typed into a terminal come this way.
class Args {
public:
    Args(const CommandSpec& command, std::vector<ArgValue> values)
        : command_(&command), values_(std::move(values)) {}
    Args(Args&&) = default;
    Args& operator=(Args&&) = default;
    Args(const Args&) = default;  // each copy wipes its own texts
    Args& operator=(const Args&) = default;
    ~Args();

    const std::string& text(std::string_view key) const { return get<std::string>(key, WireType::text); }
    // The text, moved out: what the call hands on without a copy.
    std::string take_text(std::string_view key) {
        return std::move(std::get<std::string>(values_.at(index_of(key, WireType::text, false))));
    }
    bool boolean(std::string_view key) const { return get<bool>(key, WireType::boolean); }
    std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key, WireType::u64); }
    std::uint32_t u32(std::string_view key) const {
        return static_cast<std::uint32_t>(get<std::uint64_t>(key, WireType::u32));
    }
    std::uint16_t u16(std::string_view key) const {
        return static_cast<std::uint16_t>(get<std::uint64_t>(key, WireType::u16));
    }
    std::int64_t i64(std::string_view key) const { return get<std::int64_t>(key, WireType::i64); }
    const Bytes& bytes(std::string_view key) const { return get<Bytes>(key, WireType::bytes); }
    const std::vector<std::string>& text_list(std::string_view key) const {
        return get<std::vector<std::string>>(key, WireType::text_list);
    }
    const OrderPairs& pairs(std::string_view key) const { return get<OrderPairs>(key, WireType::pair_list); }

    std::optional<std::string> opt_text(std::string_view key) const {
        return opt<std::string>(values_.at(index_of(key, WireType::text, true)));
    }
    std::optional<std::int64_t> opt_i64(std::string_view key) const {
        return opt<std::int64_t>(values_.at(index_of(key, WireType::i64, true)));
    }

    // By the argument's place in the table.
    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    std::uint16_t u16(std::size_t i) const {
        return static_cast<std::uint16_t>(std::get<std::uint64_t>(values_.at(i)));
    }
    std::optional<std::string> opt_text(std::size_t i) const { return opt<std::string>(values_.at(i)); }
    std::optional<std::int64_t> opt_i64(std::size_t i) const { return opt<std::int64_t>(values_.at(i)); }

    std::size_t size() const { return values_.size(); }

    // The page load the call came from; the dispatcher sets it.
    const CallPage& page() const { return page_; }
    void set_page(CallPage page) { page_ = page; }

private:
    // The place of `key` in the table, which must list it with that type and optionality.
    std::size_t index_of(std::string_view key, WireType type, bool optional) const;
    template <class T>
    const T& get(std::string_view key, WireType type) const {
        return std::get<T>(values_.at(index_of(key, type, false)));
    }
    template <class T>
    static std::optional<T> opt(const ArgValue& v) {
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        return std::get<T>(v);
    }
    const CommandSpec* command_;
    std::vector<ArgValue> values_;
    CallPage page_;
};

// Reads the call's arguments by the command's table entry. The first argument that cannot be
// read gives the whole failure text "invalid args `key` for command `name`: reason".
base::Result<Args> read_args(const CommandSpec& command, const Json& object);

// The text of the member `key` of the JSON object `object_text`, found by a quick pass over the
// bytes that decodes nothing else, so a long text elsewhere costs only a scan. None when the text
// is no flat object of that shape, or the member is missing, given twice or not a text: the full
// reader then decides. Whenever the text is JSON and this gives a value, the full reader gives the
// member that same value.
std::optional<std::string> peek_text_member(std::string_view object_text, std::string_view key);

}  // namespace bridge
