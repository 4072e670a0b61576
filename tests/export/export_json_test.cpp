/*
 * Pins the reader and the writer of the export document to exact text. The reader gets a table of
 * broken documents, each with the one message it must answer, then a sound document with shuffled
 * and unknown keys. The writer's output is compared byte for byte, then read back by nlohmann and
 * by the reader, and written once more, which ties the two halves together. A change to a
 * message's wording, a column rule, the key order or an escape therefore fails here.
 */
#include "export_format/export_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using export_format::ExportData;
using export_format::ExportFolder;
using export_format::ExportSession;
using export_format::read_export_json;
using export_format::write_export_json;

// The document with one session record whose text is given: the record starts at column 43.
std::string with_session(std::string_view record) {
    // The text before the record is 42 characters long, so the record's nth character is at column
    // 42 + n: in {"port":70000} the last digit is the 13th, hence column 55.
    return R"({"version":"1.0","folders":[],"sessions":[)" + std::string(record) + "]}";
}

// One broken document: the name only labels a failure, and the fault is the whole message,
// position included.
struct FaultCase {
    std::string name;
    std::string text;
    std::string fault;
};

// A scalar of the wrong type is reported at its last character, a list or map at its opening
// bracket, a missing field at the record's closing brace, and a text that ends early one past its
// end: {"version":"1.0" has 16 characters, so column 17.
TEST(ExportJsonReader, NamesEachFaultWithItsLineAndColumn) {
    // Columns count characters, not bytes: each é takes two bytes, yet the brace after "x": is at
    // column 22, not 24. A long value is quoted by its first 100 characters and an ellipsis, while
    // the column still counts all of it: 50 characters before the number and 1000 digits give
    // 1050. The nesting case stops at the 128th of its 200 brackets, with five characters before
    // them: column 133.
    const FaultCase cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 1"},
        {"white space only", " \n ", "EOF while parsing a value at line 2 column 2"},
        {"a list for the document", "[]",
         "invalid type: sequence, expected struct ExportData at line 1 column 1"},
        {"a string for the document", R"("x")",
         R"(invalid type: string "x", expected struct ExportData at line 1 column 3)"},
        {"missing list", R"({"version":"1.0","folders":[]})", "missing field `sessions` at line 1 column 30"},
        {"missing field at the brace, first in field order", R"({"sessions":[],"x":1})",
         "missing field `version` at line 1 column 21"},
        {"duplicate key at its closing quote", R"({"version":"1.0","version":"2"})",
         "duplicate field `version` at line 1 column 26"},
        {"integer for a string", R"({"version":1})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"boolean for a string", R"({"version":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 16"},
        {"map for a list", R"({"version":"1.0","folders":{}})",
         "invalid type: map, expected a sequence at line 1 column 28"},
        {"record as a list", R"({"version":"1.0","folders":[["a",null,1]]})",
         "invalid type: sequence, expected struct ExportFolder at line 1 column 29"},
        {"trailing characters", R"({"version":"1.0","folders":[],"sessions":[]} x)",
         "trailing characters at line 1 column 46"},
        {"trailing comma", R"({"version":"1.0","folders":[],"sessions":[],})",
         "trailing comma at line 1 column 45"},
        {"cut inside a record", R"({"version":"1.0")", "EOF while parsing an object at line 1 column 17"},
        {"cut inside a string", R"({"version":"1.0)", "EOF while parsing a string at line 1 column 16"},
        {"cut inside a list", R"({"version":"1.0","folders":[)",
         "EOF while parsing a list at line 1 column 29"},
        {"bad literal", R"({"version":nul})", "invalid literal at line 1 column 15"},
        {"leading zero", R"({"version":01})", "invalid number at line 1 column 13"},
        {"key not a string", R"({version:1})", "key must be a string at line 1 column 2"},
        {"no colon", R"({"version" "1.0"})", "expected `:` at line 1 column 12"},
        {"no comma", R"({"version":"1.0" "folders":[]})", "expected `,` or `}` at line 1 column 18"},
        {"invalid escape", R"({"version":"\x"})", "invalid escape at line 1 column 14"},
        {"bad hex digit", R"({"version":"\u00g0"})", "invalid escape at line 1 column 17"},
        {"raw control character", "{\"version\":\"a\tb\"}",
         "control character in string at line 1 column 14"},
        {"lone high surrogate", R"({"version":"\ud800"})",
         "lone surrogate in hex escape at line 1 column 18"},
        {"lone low surrogate", R"({"version":"\udc00"})", "lone surrogate in hex escape at line 1 column 18"},
        {"high surrogate then no low one", R"({"version":"\ud800\u0041"})",
         "lone surrogate in hex escape at line 1 column 24"},
        {"columns count characters", R"({"version":"été","x":})", "expected value at line 1 column 22"},
        {"ill-formed UTF-8 in a string", "{\"version\":\"a\xC3(\"}",
         "invalid unicode code point at line 1 column 14"},
        {"lines count from the line break",
         "{\n  \"version\": \"1.0\",\n  \"folders\": [\n    {\"name\": \"a\"}\n  ],\n  \"sessions\": []\n}",
         "missing field `order` at line 4 column 17"},
        {"port out of range", with_session(R"({"port":70000})"),
         "invalid value: integer `70000`, expected u16 at line 1 column 55"},
        {"negative port", with_session(R"({"port":-1})"),
         "invalid value: integer `-1`, expected u16 at line 1 column 52"},
        {"fractional port", with_session(R"({"port":22.0})"),
         "invalid type: floating point `22.0`, expected u16 at line 1 column 54"},
        {"port as text", with_session(R"({"port":"22"})"),
         R"(invalid type: string "22", expected u16 at line 1 column 54)"},
        {"port as a long text, quoted by its start",
         with_session(R"({"port":")" + std::string(1'000'000, '2') + "\"}"),
         "invalid type: string \"" + std::string(100, '2') +
             "\u2026\", expected u16 at line 1 column 1000052"},
        {"port as a long number, quoted by its start",
         with_session(R"({"port":)" + std::string(1000, '9') + "}"),
         "invalid value: integer `" + std::string(100, '9') + "\u2026`, expected u16 at line 1 column 1050"},
        {"order beyond i64", with_session(R"({"order":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 70"},
        {"session_type null", with_session(R"({"session_type":null})"),
         "invalid type: null, expected a string at line 1 column 62"},
        {"optional secret of the wrong type", with_session(R"({"password":[1]})"),
         "invalid type: sequence, expected a string at line 1 column 55"},
        {"session without order",
         with_session(R"({"name":"a","host":"h","port":22,"username":"u","auth_type":"password"})"),
         "missing field `order` at line 1 column 113"},
        {"nesting bound in a skipped value", R"({"x":)" + std::string(200, '['),
         "recursion limit exceeded at line 1 column 133"},
    };
    for (const auto& c : cases) {
        // All cases fail on the same two lines, so the trace is what tells them apart.
        SCOPED_TRACE(c.name);
        const auto read = read_export_json(c.text);
        // Fatal, because the error is read next: a document wrongly accepted ends the test, and
        // the cases after it do not run.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), c.fault);
    }
}

TEST(ExportJsonReader, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    // The unknown description holds the key "a" twice and is skipped all the same, while a repeat
    // of the known version key is a fault in the table above. White space around the document is
    // accepted.
    const std::string text = R"( {
        "sessions": [{"order": -3, "auth_type": "key", "username": "root", "port": 65535,
                      "description": {"a": [1, 2.5e3, true, null, "x"], "a": {}},
                      "host": "h\u00e9\ud83d\ude00", "name": "n\"\\\/\b\f\n\r\t", "private_key": "k",
                      "password": null, "folder_path": "a/b"}],
        "version": "anything",
        "folders": [{"order": 9223372036854775807, "name": "a"}, {"name": "b", "parent_path": "a", "order": 0}],
        "extra": []
    } )";
    const auto read = read_export_json(text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    const ExportData& data = read.value();
    EXPECT_EQ(data.version, "anything");
    // Fatal, because the elements are indexed next.
    ASSERT_EQ(data.folders.size(), 2U);
    EXPECT_EQ(data.folders[0].name, "a");
    EXPECT_FALSE(data.folders[0].parent_path.has_value());
    // The top of the range is still read; one more is the "order beyond i64" fault above.
    EXPECT_EQ(data.folders[0].order, INT64_MAX);
    EXPECT_EQ(data.folders[1].parent_path, "a");
    ASSERT_EQ(data.sessions.size(), 1U);
    const ExportSession& s = data.sessions[0];
    EXPECT_EQ(s.name, "n\"\\/\b\f\n\r\t");
    EXPECT_EQ(s.session_type, "ssh");  // missing reads as the default
    EXPECT_EQ(s.host, "h\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(s.port, 65535);
    EXPECT_EQ(s.username, "root");
    EXPECT_EQ(s.auth_type, "key");
    // The password is null in the text and the passphrase is absent: both read as no value.
    EXPECT_FALSE(s.password.has_value());
    EXPECT_EQ(s.private_key, "k");
    EXPECT_FALSE(s.passphrase.has_value());
    EXPECT_EQ(s.folder_path, "a/b");
    EXPECT_EQ(s.order, -3);
}

TEST(ExportJsonWriter, WritesTheEmptyDocumentIn44Characters) {
    const std::string text = write_export_json(ExportData{"1.0", {}, {}});
    EXPECT_EQ(text, R"({"version":"1.0","folders":[],"sessions":[]})");
    // 17 characters through the first comma, 13 for the folders and their comma, 14 for the
    // sessions and the closing brace.
    EXPECT_EQ(text.size(), 44U);
}

TEST(ExportJsonWriter, WritesEveryKeyInOrderWithStandardEscapesOnly) {
    ExportData data{"1.0", {}, {}};
    data.folders.push_back(ExportFolder{"a", std::nullopt, 2});
    data.folders.push_back(ExportFolder{"b", "a", -1});
    ExportSession s;
    s.name = "q\"b\\s/\x01\x1f\x7f\b\f\n\r\t";
    s.session_type = "local";
    s.host = "h\xC3\xA9\xF0\x9F\x98\x80";
    s.port = 65535;
    s.username = "u";
    s.auth_type = "key";
    s.private_key = "-----BEGIN-----\nx\n";
    s.folder_path = "a/b";
    s.order = 7;
    data.sessions.push_back(std::move(s));
    const std::string text = write_export_json(data);
    // Optional fields without a value are written as null, not left out. The 0x7f and UTF-8 pieces
    // are ordinary literals, since a raw one would keep their backslashes as text.
    EXPECT_EQ(text,
              R"({"version":"1.0","folders":[{"name":"a","parent_path":null,"order":2},)"
              R"({"name":"b","parent_path":"a","order":-1}],"sessions":[{"name":"q\"b\\s/\u0001\u001f)"
              "\x7f"
              R"(\b\f\n\r\t","session_type":"local","host":"h)"
              "\xC3\xA9\xF0\x9F\x98\x80"
              R"(","port":65535,"username":"u","auth_type":"key","password":null,)"
              R"("private_key":"-----BEGIN-----\nx\n","passphrase":null,"folder_path":"a/b","order":7}]})");
    // Another JSON library reads back the same values.
    const auto parsed = nlohmann::json::parse(text);
    // Compared with the stored record, since s was moved from. Name and host carry the escapes and
    // the multi-byte characters.
    EXPECT_EQ(parsed["sessions"][0]["name"], data.sessions[0].name);
    EXPECT_EQ(parsed["sessions"][0]["host"], data.sessions[0].host);
    // And so does our own reader.
    const auto read = read_export_json(text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->sessions[0].name, data.sessions[0].name);
    // Equal text after the round trip also covers the fields not compared one by one, since the
    // writer puts them all out.
    EXPECT_EQ(write_export_json(read.value()), text);
}

}  // namespace
