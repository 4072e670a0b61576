#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The JSON document sealed inside a session export file: its records, the compact writer, and its
// record layout read through StrictJsonReader, whose faults name their line and column.
namespace export_format {

struct ExportFolder {
    std::string name;
    std::optional<std::string> parent_path;
    std::int64_t order = 0;
};

// Holds opened secrets in clear; they are wiped when the record goes.
struct ExportSession {
    std::string name;
    std::string session_type;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string auth_type;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::optional<std::string> folder_path;
    std::int64_t order = 0;

    ExportSession() = default;
    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;
    ExportSession(ExportSession&&) = default;
    ExportSession& operator=(ExportSession&&) = default;
    ~ExportSession();
};

struct ExportData {
    std::string version;
    std::vector<ExportFolder> folders;
    std::vector<ExportSession> sessions;
};

// What a session record without `session_type` reads as.
std::string default_session_type();

// One object, no white space, keys in record order, every key written (null when absent), only
// the standard escapes. The text holds the secrets: wipe it when done.
std::string write_export_json(const ExportData& data);

// Reads the whole text as one ExportData. A fault reads "{fault} at line L column C".
base::Result<ExportData> read_export_json(std::string_view text);

// Overwrites the text's whole buffer before it is freed.
void wipe_text(std::string& text);

}  // namespace export_format
