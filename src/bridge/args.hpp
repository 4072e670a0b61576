#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "bridge/error.hpp"

namespace bridge {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using OrderPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// One read argument; monostate is an optional argument without a value.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, Bytes,
                              std::vector<std::string>, OrderPairs>;

// The arguments of one call, read and checked, in the table's order. The accessors assume the
// table's type at that index; a mismatch is a bug and throws. Its texts are wiped when it goes:
// passwords, keys and what is typed into a terminal come this way.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
    Args(Args&&) = default;
    Args& operator=(Args&&) = default;
    Args(const Args&) = default;  // each copy wipes its own texts
    Args& operator=(const Args&) = default;
    ~Args();

    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    // The text, moved out: what the call hands on without a copy.
    std::string take_text(std::size_t i) { return std::move(std::get<std::string>(values_.at(i))); }
    bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
    std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
    std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(u64(i)); }
    std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>(u64(i)); }
    std::int64_t i64(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
    const Bytes& bytes(std::size_t i) const { return std::get<Bytes>(values_.at(i)); }
    const std::vector<std::string>& text_list(std::size_t i) const {
        return std::get<std::vector<std::string>>(values_.at(i));
    }
    const OrderPairs& pairs(std::size_t i) const { return std::get<OrderPairs>(values_.at(i)); }

    std::optional<std::string> opt_text(std::size_t i) const { return opt<std::string>(i); }
    std::optional<std::int64_t> opt_i64(std::size_t i) const { return opt<std::int64_t>(i); }

    std::size_t size() const { return values_.size(); }

private:
    template <class T>
    std::optional<T> opt(std::size_t i) const {
        const auto& v = values_.at(i);
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        return std::get<T>(v);
    }
    std::vector<ArgValue> values_;
};

// Reads the call's arguments by the command's table entry. The first argument that cannot be
// read gives the whole failure text "invalid args `key` for command `name`: reason".
Result<Args> read_args(const CommandSpec& command, const Json& object);

// The text of the member `key` of the JSON object `object_text`, found by a quick pass over the
// bytes that decodes nothing else, so a long text elsewhere costs only a scan. None when the text
// is no flat object of that shape, or the member is missing, given twice or not a text: the full
// reader then decides. Whenever the text is JSON and this gives a value, the full reader gives the
// member that same value.
std::optional<std::string> peek_text_member(std::string_view object_text, std::string_view key);

}  // namespace bridge
