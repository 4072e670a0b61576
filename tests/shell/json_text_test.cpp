#include "bridge/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bridge/answer.hpp"
#include "platform/utf8.hpp"

namespace {

using bridge::Json;

// The JSON library's own encoding of the answers is the reference: the page reads the same bytes
// whichever way an answer was written.
std::string library_dump(const Json& value) {
    return bridge::Answer::of(value).dump();
}

// Names a server or a disk may hand us: every escape, controls, DEL, every UTF-8 length, and
// ill-formed bytes of each kind (stray continuation, cut sequence, overlong, surrogate, beyond
// U+10FFFF, a lead byte that can never start a sequence).
const std::string texts[] = {
    "",
    "plain.txt",
    "quote\" backslash\\ slash/",
    std::string("controls \b\f\n\r\t \x01\x1f end") + '\0' + "nul",
    "del \x7f kept",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
    "stray \x80 continuation",
    "cut \xe2\x82",
    "cut \xe2\x82 in the middle",
    "cut at the end \xf0\x9f\x98",
    "overlong \xc0\xaf and \xe0\x80\xaf",
    "surrogate \xed\xa0\x80",
    "beyond \xf4\x90\x80\x80",
    "never a lead \xff\xfe",
    "\xc3\x28 lead then ascii",
    "\xe2\x28\xa1 lead, ascii, continuation",
};

TEST(JsonText, StringsAreEncodedAsTheJsonLibraryEncodesThem) {
    for (const std::string& text : texts) {
        SCOPED_TRACE(library_dump(Json(text)));
        std::string out;
        bridge::append_json_string(out, text);
        EXPECT_EQ(out, library_dump(Json(text)));
        EXPECT_EQ(bridge::Answer::of_text(text).envelope(), bridge::Answer::of(Json(text)).envelope());
    }
}

// A listing's answer is sized before it is written: the count is what the writer writes, or more
// where a text is not UTF-8 (the library's replacements are at most three bytes a byte).
TEST(JsonText, ItsCountIsWhatIsWrittenOrMore) {
    for (const std::string& text : texts) {
        SCOPED_TRACE(library_dump(Json(text)));
        const std::size_t written = library_dump(Json(text)).size();
        if (platform::is_valid_utf8(text)) {
            EXPECT_EQ(bridge::json_string_bytes(text), written);
        } else {
            EXPECT_GE(bridge::json_string_bytes(text), written);
        }
    }
    const struct {
        std::uint64_t n;
        std::size_t digits;
    } numbers[] = {{0, 1}, {9, 1}, {10, 2}, {4294967295u, 10}, {UINT64_MAX, 20}};
    for (const auto& c : numbers) EXPECT_EQ(bridge::json_number_bytes(c.n), c.digits) << c.n;
}

// An answer of megabytes becomes its envelope where it lies when it was written with room for it.
TEST(JsonText, AnAnswerWithRoomBecomesItsEnvelopeInPlace) {
    const std::string value = "\"" + std::string(1 << 20, 'a') + "\"";
    std::string text;
    text.reserve(value.size() + bridge::Answer::envelope_bytes);
    text = value;
    const char* const place = text.data();
    auto answer = bridge::Answer::of_json_text(std::move(text));
    const std::string copied = answer.envelope();
    const std::string moved = std::move(answer).envelope();
    EXPECT_EQ(moved, copied);
    EXPECT_EQ(moved.data(), place);
}

// The export file's writer: the same escapes, and ill-formed bytes left as they are, not replaced.
TEST(JsonText, BytesAreEscapedAlikeAndNeverReplaced) {
    for (const std::string& text : texts) {
        if (!platform::is_valid_utf8(text)) continue;
        SCOPED_TRACE(library_dump(Json(text)));
        std::string out;
        bridge::append_json_bytes(out, text);
        EXPECT_EQ(out, library_dump(Json(text)));
    }
    std::string out = "[";
    bridge::append_json_bytes(out, "cut \xe2\x82 \"q\"\n\xff");
    EXPECT_EQ(out, "[\"cut \xe2\x82 \\\"q\\\"\\n\xff\"");
}

TEST(JsonText, RecordsKeepTheirKeyOrderAndListsTheirOrder) {
    Json expected = Json::array();
    bridge::JsonText written;
    written.begin_array();
    const std::uint64_t numbers[] = {0, 1, 4294967295u, UINT64_MAX};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::uint64_t n = numbers[i % std::size(numbers)];
        expected.push_back(Json{{"name", texts[i]}, {"is_directory", i % 2 == 0}, {"size", n}});
        written.begin_object();
        written.string("name", texts[i]);
        written.boolean("is_directory", i % 2 == 0);
        written.number("size", n);
        written.end_object();
    }
    written.end_array();
    const auto answer = bridge::Answer::of_json_text(std::move(written).take());
    EXPECT_EQ(answer.dump(), library_dump(expected));
    EXPECT_EQ(answer.envelope(), bridge::Answer::of(expected).envelope());

    bridge::JsonText empty;
    empty.begin_array();
    empty.begin_object();
    empty.end_object();
    empty.end_array();
    EXPECT_EQ(std::move(empty).take(), "[{}]");
}

}  // namespace
