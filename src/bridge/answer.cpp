/*
 * Writes a call's answer as the JSON text the page gets. A value already encoded is used as it
 * stands; other values and failures go through dump().
 */
#include "bridge/answer.hpp"

#include <string_view>
#include <utility>

#include "bridge/json_text.hpp"

namespace bridge {

Answer Answer::of_text(std::string_view text) {
    std::string json;
    json.reserve(text.size() + 2);
    append_json_string(json, text);
    return of_json_text(std::move(json));
}

std::string Answer::dump() const {
    if (ok && !encoded.empty()) return encoded;
    const Json& j = ok ? value : Json(failure);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::string_view envelope_head(bool ok) {
    return ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
}

}  // namespace

std::string Answer::envelope() const& {
    const std::string_view head = envelope_head(ok);
    if (!ok || encoded.empty()) return std::string(head) + dump() + "}";
    // What may be megabytes is copied once, into its place.
    std::string out;
    out.reserve(head.size() + encoded.size() + 1);
    out.append(head).append(encoded).append("}");
    return out;
}

std::string Answer::envelope() && {
    if (!ok || encoded.empty()) return std::as_const(*this).envelope();
    // The head of a success is 19 characters and the closing brace one more, the 20 of
    // envelope_bytes. With that much spare capacity neither step reallocates, though the insert
    // still shifts the text.
    encoded.insert(0, envelope_head(ok));
    encoded += '}';
    return std::move(encoded);
}

Json bytes_json(const Bytes& bytes) {
    Json out = Json::array();
    for (auto b : bytes) out.push_back(b);
    return out;
}

}  // namespace bridge
