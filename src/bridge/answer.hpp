#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "bridge/args.hpp"

namespace bridge {

// What one call answers: a JSON value, or the one failure text.
struct Answer {
    bool ok = true;
    Json value;           // when ok, unless `encoded` holds it
    std::string failure;  // when not ok
    std::string encoded;  // when ok and not empty: the value, already written as JSON text

    static Answer of(Json v) { return Answer{true, std::move(v), {}, {}}; }
    static Answer null() { return Answer{true, Json(nullptr), {}, {}}; }
    static Answer fail(std::string text) { return Answer{false, Json(), std::move(text), {}}; }
    static Answer fail(const base::Error& e) { return fail(base::to_error_text(e)); }
    // A value written with JsonText: large answers skip the tree of JSON objects.
    static Answer of_json_text(std::string json) { return Answer{true, Json(), {}, std::move(json)}; }
    // A text answer, written straight as its JSON string.
    static Answer of_text(std::string_view text);

    // The JSON text that crosses to the page: the value, or the failure as a JSON string. Invalid
    // UTF-8 in texts is replaced rather than refused.
    std::string dump() const;
    // The whole answer as the one text that crosses to the page: {"ok":true,"value":...} or
    // {"ok":false,"error":"..."}.
    std::string envelope() const&;
    // The same, taking the encoded value's text in place when it has envelope_bytes of room to
    // spare: an answer of megabytes is not copied.
    std::string envelope() &&;
    static constexpr std::size_t envelope_bytes = 20;
};

// Answers the page's pending call; called exactly once, from any thread.
using Responder = std::function<void(Answer)>;
// The same, with the answer already encoded as its envelope text.
using TextResponder = std::function<void(std::string)>;

// Byte strings travel as arrays of numbers.
Json bytes_json(const Bytes& bytes);

}  // namespace bridge
