#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// SFTP version 3 framing: the requests we send and the replies we read, as pure functions over
// bytes. Nothing here touches a connection.
namespace sftp {

namespace packet {
inline constexpr std::uint8_t init = 1;
inline constexpr std::uint8_t version = 2;
inline constexpr std::uint8_t open = 3;
inline constexpr std::uint8_t close = 4;
inline constexpr std::uint8_t read = 5;
inline constexpr std::uint8_t write = 6;
inline constexpr std::uint8_t lstat = 7;
inline constexpr std::uint8_t fstat = 8;
inline constexpr std::uint8_t fsetstat = 10;
inline constexpr std::uint8_t opendir = 11;
inline constexpr std::uint8_t readdir = 12;
inline constexpr std::uint8_t remove = 13;
inline constexpr std::uint8_t mkdir = 14;
inline constexpr std::uint8_t rmdir = 15;
inline constexpr std::uint8_t realpath = 16;
inline constexpr std::uint8_t rename = 18;
inline constexpr std::uint8_t extended = 200;
inline constexpr std::uint8_t setstat = 9;
inline constexpr std::uint8_t status = 101;
inline constexpr std::uint8_t handle = 102;
inline constexpr std::uint8_t data = 103;
inline constexpr std::uint8_t name = 104;
inline constexpr std::uint8_t attrs = 105;
}  // namespace packet

inline constexpr std::uint32_t status_ok = 0;
inline constexpr std::uint32_t status_eof = 1;

inline constexpr std::uint32_t open_read = 0;  // flags word 0: the server reads
inline constexpr std::uint32_t open_write_create_truncate = 0x1A;
inline constexpr std::uint32_t open_write_create_exclusive = 0x2A;  // fails where the name stands

inline constexpr std::uint32_t attr_size = 0x1;
inline constexpr std::uint32_t attr_uid_gid = 0x2;
inline constexpr std::uint32_t attr_permissions = 0x4;
inline constexpr std::uint32_t attr_access_time = 0x8;
inline constexpr std::uint32_t attr_extended = 0x80000000;

// A frame longer than this is a broken or hostile peer, not a reply we asked for.
inline constexpr std::size_t max_packet_bytes = 1024 * 1024;

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;
};

struct NameEntry {
    std::string name;       // bytes as the server sent them
    std::string long_name;  // the server's "ls -l" line of it
    Attrs attrs;
};

struct StatusReply {
    std::uint32_t code = 0;
};
struct HandleReply {
    std::string handle;
};
struct DataReply {
    std::string data;
};
struct NameReply {
    std::vector<NameEntry> entries;
};
struct AttrsReply {
    Attrs attrs;
};

using ReplyBody = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply>;

// A reply to request `id`.
struct Reply {
    std::uint32_t id = 0;
    ReplyBody body;
};

struct VersionReply {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;  // name and data, as announced
};

using Packet = std::variant<VersionReply, Reply>;

// One whole packet: its type byte and what follows (the length word already taken off). Nothing
// for a packet of a type we never ask for, one cut short, or one with bytes left over.
std::optional<Packet> parse_packet(std::span<const std::uint8_t> packet);
// The same for a packet that must be a reply to one of our requests: nothing for a VERSION too.
std::optional<Reply> parse_reply(std::span<const std::uint8_t> packet);

// Every packet opens with a length word: how many bytes follow it.
inline constexpr std::size_t length_word_bytes = 4;
std::uint32_t read_length_word(std::span<const std::uint8_t, length_word_bytes> word);

// Cuts a byte stream into packets by their length words.
class FrameReader {
public:
    void append(std::span<const std::uint8_t> bytes);
    // The next whole packet (without its length word), or nothing yet.
    std::optional<std::vector<std::uint8_t>> next();
    // A length word beyond max_packet_bytes or of zero: the stream cannot be followed any further.
    bool broken() const { return broken_; }
    // Bytes held that are not yet a whole packet: part of one is still to come.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

// Builds one request packet, length word included.
class RequestWriter {
public:
    RequestWriter(std::uint8_t type, std::uint32_t id);
    RequestWriter& u32(std::uint32_t value);
    RequestWriter& u64(std::uint64_t value);
    RequestWriter& str(std::string_view bytes);
    // An attribute block carrying the permissions alone, or nothing at all.
    RequestWriter& attrs(std::optional<std::uint32_t> permissions);
    std::vector<std::uint8_t> finish() &&;

private:
    std::vector<std::uint8_t> bytes_;
};

// The INIT packet that opens the conversation.
std::vector<std::uint8_t> encode_init(std::uint32_t version);

}  // namespace sftp
