/*
 * Splits a call message by stepping over its fixed tokens from the front and trimming from the
 * back. The Reader's cursor checks each token and decodes the name; the argument value is then
 * bounded by the message's last brace, without being scanned. A message that strays from the
 * expected order of tokens yields none.
 */
#include "shell/page_call.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace shell {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A cursor over the head of the message.
struct Reader {
    const std::string& text;
    std::size_t at = 0;

    void skip_space() {
        while (at < text.size() && is_space(text[at])) ++at;
    }
    bool take(std::string_view token) {
        skip_space();
        // The cursor never passes the end of the text, which compare() needs, as it throws for a
        // start beyond it. A remainder shorter than the token just compares unequal.
        if (text.compare(at, token.size(), token) != 0) return false;
        at += token.size();
        return true;
    }
    // One JSON string token, decoded; none when it is not one.
    std::optional<std::string> string_token() {
        skip_space();
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // token. A backslash at the very end carries `end` past the text, which counts as
        // unterminated.
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) return std::nullopt;
        const auto value =
            nlohmann::json::parse(std::string_view(text).substr(at, end + 1 - at), nullptr, false);
        if (!value.is_string()) return std::nullopt;
        at = end + 1;
        return value.get<std::string>();
    }
};

}  // namespace

std::optional<PageCall> split_page_call(std::string message) {
    Reader r{message};
    if (!r.take("{") || !r.take(R"("cmd")") || !r.take(":")) return std::nullopt;
    auto name = r.string_token();
    if (!name) return std::nullopt;
    if (r.take("}")) {
        r.skip_space();
        if (r.at != message.size()) return std::nullopt;
        return PageCall{std::move(*name), {}};
    }
    if (!r.take(",") || !r.take(R"("args")") || !r.take(":")) return std::nullopt;
    r.skip_space();
    std::size_t end = message.size();
    while (end > r.at && is_space(message[end - 1])) --end;
    // The last brace closes the message, not the value: {"cmd":"a","args":[1] } leaves [1] once
    // the brace and the space before it are trimmed.
    if (end == r.at || message[end - 1] != '}') return std::nullopt;
    --end;
    while (end > r.at && is_space(message[end - 1])) --end;
    if (end == r.at) return std::nullopt;
    // The argument text keeps the message's storage: no copy of what may be megabytes.
    const std::size_t begin = r.at;
    // The tail goes first, because `end` counts from the message's old beginning.
    message.erase(end);
    message.erase(0, begin);
    return PageCall{std::move(*name), std::move(message)};
}

}  // namespace shell
