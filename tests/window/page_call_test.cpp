/*
 * Checks how a message from the page is split into a decoded command name and argument text that
 * is passed on unparsed. The split relies on a fixed shape: "cmd" first with a string value, then
 * optionally "args", then the closing brace. Other shapes give no result.
 */
#include "shell/page_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(PageCall, SplitsTheNameFromTheUnreadArgumentText) {
    struct Case {
        const char* message;
        std::optional<shell::PageCall> expected;
    };
    // The last brace is taken as the message's own, so an unbalanced "args":{} followed by nothing
    // leaves just "{". Empty argument text means "args" was absent, because "args": with no value
    // is refused.
    const Case cases[] = {
        {R"({"cmd":"login","args":{"username":"a","password":"b"}})",
         shell::PageCall{"login", R"({"username":"a","password":"b"})"}},
        {R"({"cmd":"get_sessions"})", shell::PageCall{"get_sessions", ""}},
        {" {\n \"cmd\" : \"plugin:window|title\" ,\t\"args\" : [1] } ",
         shell::PageCall{"plugin:window|title", "[1]"}},
        // The name is decoded: escapes, a quotation mark inside, a trailing blank.
        {R"({"cmd":"a\"b\\c\u00e9","args":{}})", shell::PageCall{"a\"b\\c\u00e9", "{}"}},
        {R"({"cmd":"login ","args":null})", shell::PageCall{"login ", "null"}},
        // Whatever stands between "args": and the last brace is left for the reader to refuse.
        {R"({"cmd":"x","args":{"a":})", shell::PageCall{"x", R"({"a":)"}},
        {R"({"cmd":"x","args":{},"more":1})", shell::PageCall{"x", R"({},"more":1)"}},
        {R"({"cmd":"x","args":{})", shell::PageCall{"x", "{"}},
        {"", std::nullopt},
        {"null", std::nullopt},
        {R"({"args":{},"cmd":"x"})", std::nullopt},
        {R"({"cmd":5,"args":{}})", std::nullopt},
        {R"({"cmd":"x","args":})", std::nullopt},
        {R"({"cmd":"x"} trailing)", std::nullopt},
        {R"({"cmd":"x)", std::nullopt},
        {R"({"cmd":"x\q","args":{}})", std::nullopt},
        {R"({"cmd":"x","argv":{}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto got = shell::split_page_call(c.message);
        // Both sides must agree here, or the comparisons below could dereference an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->name, c.expected->name);
        EXPECT_EQ(got->args, c.expected->args);
    }
}

}  // namespace
