/*
 * Converts ExportData to JSON text and back by means of field tables, one per record type. A table
 * row pairs a key with a read and a write function chosen by the member's type, and list members
 * lead on to the table of their own records, so one call on the document's table walks the whole
 * tree. Writing goes through JsonOut, which wipes each buffer it gives up; reading goes through
 * StrictJsonReader, which checks the syntax and keeps the error.
 */
#include "export_format/export_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "bridge/json_text.hpp"
#include "export_format/strict_json.hpp"
#include "platform/wipe.hpp"

namespace export_format {

using base::Result;

// Only these three fields count as secrets here; a new secret member has to be added to the list.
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
    // Not copyable, since a copy would be a second buffer full of secrets to look after.
    JsonOut() = default;
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;
    ~JsonOut() { wipe_text(text_); }

    // Adds the text unescaped, so it must already be valid JSON.
    void raw(std::string_view s) {
        make_room(s.size());
        text_.append(s);
    }

    void quoted(std::string_view s) {
        make_room(2 + 6 * s.size());
        bridge::append_json_bytes(text_, s);
    }

    // The opening brace or comma of a member and its key, one of our own plain ASCII names.
    void key(std::string_view k, bool first) {
        // The four extra characters are the brace or comma, two quotes and the colon.
        make_room(k.size() + 4);
        text_.push_back(first ? '{' : ',');
        text_.push_back('"');
        text_.append(k);
        text_.append("\":");
    }

    void optional(const std::optional<std::string>& s) {
        if (s) {
            quoted(*s);
        } else {
            raw("null");
        }
    }

    void integer(std::int64_t n) {
        // The longest value, -9223372036854775808, takes 20 characters.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    // Hands the text over and leaves an empty string behind; from here on the wiping is up to the
    // caller.
    std::string take() { return std::exchange(text_, std::string()); }

private:
    void make_room(std::size_t extra) {
        // Every append in this class must be preceded by this check, as std::string's own growth
        // would free the old buffer unwiped.
        if (text_.size() + extra > text_.capacity()) grow(extra);
    }

    void grow(std::size_t extra) {
        std::string bigger;
        // Doubling keeps the number of copies low; a large piece gets what it needs at once. With
        // capacity 1000 and size 990, 100 more bytes give 2000, while 5000 more give 5990.
        bigger.reserve(std::max(text_.capacity() * 2, text_.size() + extra));
        bigger.append(text_);
        wipe_text(text_);
        text_ = std::move(bigger);
    }

    std::string text_;
};

// How each type of value is read and written. A list holds records of its member's type.
bool read_value(StrictJsonReader& in, std::string& value) {
    return in.text(value);
}
bool read_value(StrictJsonReader& in, std::optional<std::string>& value) {
    return in.optional_text(value);
}
bool read_value(StrictJsonReader& in, std::uint16_t& value) {
    return in.integer(value, "u16");
}
bool read_value(StrictJsonReader& in, std::int64_t& value) {
    return in.integer(value, "i64");
}
// Declared ahead of the `field` template, whose lambda calls read_value by name; the bodies must
// wait until the tables they use exist.
bool read_value(StrictJsonReader& in, std::vector<ExportFolder>& folders);
bool read_value(StrictJsonReader& in, std::vector<ExportSession>& sessions);

void write_value(JsonOut& out, const std::string& value) {
    out.quoted(value);
}
void write_value(JsonOut& out, const std::optional<std::string>& value) {
    out.optional(value);
}
// Also takes the port, whose std::uint16_t widens to this type.
void write_value(JsonOut& out, std::int64_t value) {
    out.integer(value);
}
void write_value(JsonOut& out, const std::vector<ExportFolder>& folders);
void write_value(JsonOut& out, const std::vector<ExportSession>& sessions);

// One row per key of a record: the reader and the writer both go by it, so they cannot disagree
// on a key, its type or whether it may be missing. The writer writes every key, in row order.
template <class Record>
struct Field {
    // Matched exactly by the reader and written without escaping, so it must need none.
    std::string_view key;
    bool required;
    // Plain function pointers: the lambdas in `field` capture nothing and convert to them, which
    // lets the tables be constexpr.
    bool (*read)(StrictJsonReader& in, Record& record);
    void (*write)(JsonOut& out, const Record& record);
};

// Finds the record type in a member pointer's type: &ExportFolder::order is a `std::int64_t
// ExportFolder::*`, which gives ExportFolder.
template <class>
struct MemberOf;
template <class Record, class Value>
struct MemberOf<Value Record::*> {
    using type = Record;
};

// The row of a member, read and written as its type is.
template <auto member>
constexpr Field<typename MemberOf<decltype(member)>::type> field(std::string_view key, bool required) {
    using Record = typename MemberOf<decltype(member)>::type;
    return {key, required, [](StrictJsonReader& in, Record& r) { return read_value(in, r.*member); },
            [](JsonOut& out, const Record& r) { write_value(out, r.*member); }};
}

template <class Record, std::size_t n>
bool read_record(StrictJsonReader& in, std::string_view wanted, const Field<Record> (&fields)[n],
                 Record& record) {
    // Turns the reader's run-time limit on fields into a compile error.
    static_assert(n <= StrictJsonReader::max_fields);
    std::array<JsonField, n> keys;
    // Keys keep the order of the rows, so the index the reader passes back picks the matching row.
    for (std::size_t i = 0; i < n; ++i) keys[i] = {fields[i].key, fields[i].required};
    return in.record(wanted, keys, [&](std::size_t i) { return fields[i].read(in, record); });
}

template <class Record, std::size_t n>
void write_record(JsonOut& out, const Field<Record> (&fields)[n], const Record& record) {
    // The opening brace comes with the first key, so a record without rows would lose it.
    static_assert(n > 0);
    for (std::size_t i = 0; i < n; ++i) {
        out.key(fields[i].key, i == 0);
        fields[i].write(out, record);
    }
    out.raw("}");
}

template <class Record, std::size_t n>
void write_list(JsonOut& out, const Field<Record> (&fields)[n], const std::vector<Record>& records) {
    out.raw("[");
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out.raw(",");
        write_record(out, fields, records[i]);
    }
    out.raw("]");
}

constexpr Field<ExportFolder> folder_fields[] = {
    field<&ExportFolder::name>("name", true),
    field<&ExportFolder::parent_path>("parent_path", false),
    field<&ExportFolder::order>("order", true),
};

// `false` lets a key be missing. For the optional members null reads the same as a missing key,
// but session_type is a plain string, so null there is a type error.
constexpr Field<ExportSession> session_fields[] = {
    field<&ExportSession::name>("name", true),
    field<&ExportSession::session_type>("session_type", false),
    field<&ExportSession::host>("host", true),
    field<&ExportSession::port>("port", true),
    field<&ExportSession::username>("username", true),
    field<&ExportSession::auth_type>("auth_type", true),
    field<&ExportSession::password>("password", false),
    field<&ExportSession::private_key>("private_key", false),
    field<&ExportSession::passphrase>("passphrase", false),
    field<&ExportSession::folder_path>("folder_path", false),
    field<&ExportSession::order>("order", true),
};

bool read_value(StrictJsonReader& in, std::vector<ExportFolder>& folders) {
    return in.list(
        [&] { return read_record(in, "struct ExportFolder", folder_fields, folders.emplace_back()); });
}

bool read_value(StrictJsonReader& in, std::vector<ExportSession>& sessions) {
    return in.list([&] {
        // The reference stays valid while the record is read, because nothing else is added to the
        // vector until then.
        ExportSession& session = sessions.emplace_back();
        session.session_type = default_session_type();  // what a record without the key reads as
        return read_record(in, "struct ExportSession", session_fields, session);
    });
}

void write_value(JsonOut& out, const std::vector<ExportFolder>& folders) {
    write_list(out, folder_fields, folders);
}

void write_value(JsonOut& out, const std::vector<ExportSession>& sessions) {
    write_list(out, session_fields, sessions);
}

constexpr Field<ExportData> document_fields[] = {
    field<&ExportData::version>("version", true),
    field<&ExportData::folders>("folders", true),
    field<&ExportData::sessions>("sessions", true),
};

}  // namespace

std::string write_export_json(const ExportData& data) {
    JsonOut out;
    write_record(out, document_fields, data);
    return out.take();
}

Result<ExportData> read_export_json(std::string_view text) {
    ExportData data;
    StrictJsonReader in(text);
    // end() runs only if the document was read, and refuses anything but white space after it. On
    // failure `data` is dropped, and the sessions read so far wipe their secrets as they go.
    if (!read_record(in, "struct ExportData", document_fields, data) || !in.end()) return in.error();
    return data;
}

}  // namespace export_format
