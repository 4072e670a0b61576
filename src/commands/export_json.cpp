/*
 * Turns export data into compact JSON text and reads such text back by a fixed record layout.
 * Writing goes through a buffer that wipes whatever it outgrows and hands the finished text to the
 * caller. Reading runs the strict reader over the document record, then its folders and sessions,
 * picking each field by its index in a layout table. Secrets pass through here in the clear, so
 * the session's destructor and the buffer both wipe what they hold.
 */
#include "commands/export_json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "bridge/json_text.hpp"
#include "commands/strict_json.hpp"
#include "platform/wipe.hpp"

namespace commands {

using base::Result;

// Walks pointers because a braced list of the optionals themselves would hold copies, and wiping
// those would leave the members untouched.
ExportSession::~ExportSession() {
    for (auto* secret : {&password, &private_key, &passphrase}) {
        if (secret->has_value()) wipe_text(**secret);
    }
}

std::string default_session_type() {
    return "ssh";
}

void wipe_text(std::string& text) {
    platform::wipe_text(text);
}

namespace {

// Grows by copying into a larger buffer and wiping the old one, so no stale copy of the text is
// left behind in freed memory.
class JsonOut {
public:
    JsonOut() = default;
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;
    // Covers a write cut short by an exception; after `take` only an empty string is left here.
    ~JsonOut() { wipe_text(text_); }

    void raw(std::string_view s) {
        make_room(s.size());
        text_.append(s);
    }

    void quoted(std::string_view s) {
        // Worst case: two quotes, and six bytes for an input byte that needs a full JSON escape,
        // so 3 bytes ask for 20. Reserving first keeps the append from reallocating and freeing an
        // unwiped buffer itself.
        make_room(2 + 6 * s.size());
        bridge::append_json_bytes(text_, s);
    }

    void optional(const std::optional<std::string>& s) {
        if (s) {
            quoted(*s);
        } else {
            raw("null");
        }
    }

    void integer(std::int64_t n) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room and its error code is not read.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    std::string take() { return std::exchange(text_, std::string()); }

private:
    void make_room(std::size_t extra) {
        if (text_.size() + extra > text_.capacity()) grow(extra);
    }

    void grow(std::size_t extra) {
        std::string bigger;
        // Doubling keeps copying low over many small appends; a large piece gets what it needs.
        // With capacity 100 and 90 bytes used, 30 more reserve 200 and 300 more reserve 390.
        bigger.reserve(std::max(text_.capacity() * 2, text_.size() + extra));
        bigger.append(text_);
        // Must come before the assignment, which gives up the old buffer.
        wipe_text(text_);
        text_ = std::move(bigger);
    }

    std::string text_;
};

// The record layout of the file. A session without `session_type` is of the default type.
constexpr JsonField document_fields[] = {{"version", true}, {"folders", true}, {"sessions", true}};
// An entry's position is the index its reader switches on, so table and switch must change
// together; the last entry is read by `default`.
constexpr JsonField folder_fields[] = {{"name", true}, {"parent_path", false}, {"order", true}};
constexpr JsonField session_fields[] = {
    {"name", true},        {"session_type", false}, {"host", true},      {"port", true},
    {"username", true},    {"auth_type", true},     {"password", false}, {"private_key", false},
    {"passphrase", false}, {"folder_path", false},  {"order", true}};

bool read_folder(StrictJsonReader& in, ExportFolder& f) {
    return in.record("struct ExportFolder", folder_fields, [&](std::size_t i) {
        switch (i) {
            case 0:
                return in.text(f.name);
            case 1:
                return in.optional_text(f.parent_path);
            default:
                return in.integer(f.order, "i64");
        }
    });
}

bool read_session(StrictJsonReader& in, ExportSession& s) {
    // Set before reading, so a `session_type` in the text replaces it and an absent one leaves it.
    s.session_type = default_session_type();
    return in.record("struct ExportSession", session_fields, [&](std::size_t i) {
        switch (i) {
            case 0:
                return in.text(s.name);
            case 1:
                return in.text(s.session_type);
            case 2:
                return in.text(s.host);
            case 3:
                return in.integer(s.port, "u16");
            case 4:
                return in.text(s.username);
            case 5:
                return in.text(s.auth_type);
            case 6:
                return in.optional_text(s.password);
            case 7:
                return in.optional_text(s.private_key);
            case 8:
                return in.optional_text(s.passphrase);
            case 9:
                return in.optional_text(s.folder_path);
            default:
                return in.integer(s.order, "i64");
        }
    });
}

bool read_document(StrictJsonReader& in, ExportData& data) {
    return in.record("struct ExportData", document_fields, [&](std::size_t i) {
        switch (i) {
            case 0:
                return in.text(data.version);
            case 1:
                return in.list([&] { return read_folder(in, data.folders.emplace_back()); });
            default:
                // The new element is filled in place, and its reference is done with before the
                // next `emplace_back` can move the vector. A half-read session stays in `data`,
                // whose destruction wipes its secrets.
                return in.list([&] { return read_session(in, data.sessions.emplace_back()); });
        }
    });
}

}  // namespace

// Absent optionals are written as null, so each record names its full set of fields. Version "1"
// with empty lists gives {"version":"1","folders":[],"sessions":[]}.
std::string write_export_json(const ExportData& data) {
    JsonOut out;
    out.raw("{\"version\":");
    out.quoted(data.version);
    out.raw(",\"folders\":[");
    for (std::size_t i = 0; i < data.folders.size(); ++i) {
        const ExportFolder& f = data.folders[i];
        out.raw(i == 0 ? "{\"name\":" : ",{\"name\":");
        out.quoted(f.name);
        out.raw(",\"parent_path\":");
        out.optional(f.parent_path);
        out.raw(",\"order\":");
        out.integer(f.order);
        out.raw("}");
    }
    out.raw("],\"sessions\":[");
    for (std::size_t i = 0; i < data.sessions.size(); ++i) {
        const ExportSession& s = data.sessions[i];
        out.raw(i == 0 ? "{\"name\":" : ",{\"name\":");
        out.quoted(s.name);
        out.raw(",\"session_type\":");
        out.quoted(s.session_type);
        out.raw(",\"host\":");
        out.quoted(s.host);
        out.raw(",\"port\":");
        out.integer(s.port);
        out.raw(",\"username\":");
        out.quoted(s.username);
        out.raw(",\"auth_type\":");
        out.quoted(s.auth_type);
        out.raw(",\"password\":");
        out.optional(s.password);
        out.raw(",\"private_key\":");
        out.optional(s.private_key);
        out.raw(",\"passphrase\":");
        out.optional(s.passphrase);
        out.raw(",\"folder_path\":");
        out.optional(s.folder_path);
        out.raw(",\"order\":");
        out.integer(s.order);
        out.raw("}");
    }
    out.raw("]}");
    return out.take();
}

Result<ExportData> read_export_json(std::string_view text) {
    ExportData data;
    StrictJsonReader in(text);
    // The end is checked only after the document has been read, so the error reported is that of
    // the step that failed first.
    if (!read_document(in, data) || !in.end()) return in.error();
    return data;
}

}  // namespace commands
