/*
 * Turns bytes received from a server into typed packets, and requests into bytes. Stream bytes
 * given to FrameReader::append come out of next() one packet at a time, without the length word.
 * parse_packet walks such a packet with a Cursor, whose failure flag stays set, so fields are read
 * in a row and checked once at the end. In the other direction, RequestWriter leaves room for the
 * length, appends fields in call order and fills the length in when finish() ends the packet.
 */
#include "sftp/sftp_packets.hpp"

#include <algorithm>

namespace sftp {

namespace {

// Reads big-endian fields; any read past the end marks the whole parse failed.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() {
        if (!need(1)) return 0;
        return bytes_[pos_++];
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_++];
        return v;
    }
    std::uint64_t u64() {
        // The high half is read in a statement of its own: two u32() calls within one expression
        // could run in either order.
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    // The length is checked against the bytes left before anything is allocated, so a huge claimed
    // length in a short packet just fails the parse.
    std::string str() {
        const std::uint32_t n = u32();
        if (!need(n)) return {};
        std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    void skip_str() {
        const std::uint32_t n = u32();
        if (need(n)) pos_ += n;
    }
    // The tests follow the order of the fields on the wire and must stay so. Flags 0x5, for
    // example, mean eight bytes of size, then four of permissions; fields without their flag stay
    // empty.
    Attrs attrs() {
        Attrs a;
        const std::uint32_t flags = u32();
        if ((flags & attr_size) != 0) a.size = u64();
        if ((flags & attr_uid_gid) != 0) {
            a.uid = u32();
            a.gid = u32();
        }
        if ((flags & attr_permissions) != 0) a.permissions = u32();
        if ((flags & attr_access_time) != 0) {
            a.atime = u32();
            a.mtime = u32();
        }
        if ((flags & attr_extended) != 0) {
            const std::uint32_t count = u32();
            // Testing ok_ ends the loop at the first failed read, however large the claimed count.
            for (std::uint32_t i = 0; i < count && ok_; ++i) {
                skip_str();
                skip_str();
            }
        }
        return a;
    }

    std::size_t left() const { return ok_ ? bytes_.size() - pos_ : 0; }
    bool ok() const { return ok_; }
    bool done() const { return ok_ && pos_ == bytes_.size(); }

private:
    bool need(std::size_t n) {
        // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could where
        // size_t has 32 bits.
        if (!ok_ || bytes_.size() - pos_ < n) ok_ = false;
        return ok_;
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// After a failed read the body still comes back, filled with zeros and empty strings, so the
// caller must check the cursor before using it.
std::optional<ReplyBody> parse_body(std::uint8_t type, Cursor& in) {
    switch (type) {
        case packet::status: {
            StatusReply s{in.u32()};
            // Message and language tag are optional in servers of old; neither is used.
            if (in.left() > 0) {
                // Once anything follows the code, both strings must be there: a message without a
                // language tag fails the parse.
                in.skip_str();
                in.skip_str();
            }
            return s;
        }
        case packet::handle:
            return HandleReply{in.str()};
        case packet::data:
            return DataReply{in.str()};
        case packet::name: {
            const std::uint32_t count = in.u32();
            NameReply reply;
            // Each entry takes at least 16 bytes: a count beyond that is a lie, not a reason to reserve.
            reply.entries.reserve(std::min<std::size_t>(count, in.left() / 16));
            for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
                NameEntry entry;
                entry.name = in.str();
                entry.long_name = in.str();
                entry.attrs = in.attrs();
                // An entry cut short is still added here; parse_packet then drops the whole reply.
                reply.entries.push_back(std::move(entry));
            }
            return reply;
        }
        case packet::attrs:
            return AttrsReply{in.attrs()};
        default:
            return std::nullopt;
    }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::optional<Packet> parse_packet(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    const std::uint8_t type = in.u8();
    if (!in.ok()) return std::nullopt;
    // VERSION carries no request id, so it is handled before the id is read.
    if (type == packet::version) {
        VersionReply v{in.u32(), {}};
        // Extension pairs follow, well formed.
        while (in.ok() && in.left() > 0) {
            std::string name = in.str();
            std::string data = in.str();
            v.extensions.emplace_back(std::move(name), std::move(data));
        }
        if (!in.done()) return std::nullopt;
        return v;
    }
    Reply reply;
    reply.id = in.u32();
    auto body = parse_body(type, in);
    if (!body || !in.done()) return std::nullopt;
    reply.body = std::move(*body);
    return reply;
}

std::optional<Reply> parse_reply(std::span<const std::uint8_t> bytes) {
    auto parsed = parse_packet(bytes);
    if (!parsed || !std::holds_alternative<Reply>(*parsed)) return std::nullopt;
    return std::get<Reply>(std::move(*parsed));
}

std::uint32_t read_length_word(std::span<const std::uint8_t, length_word_bytes> word) {
    std::uint32_t length = 0;
    for (const std::uint8_t b : word) length = (length << 8) | b;
    return length;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> FrameReader::next() {
    if (broken_ || buffer_.size() - start_ < length_word_bytes) return std::nullopt;
    const std::uint32_t length =
        read_length_word(std::span(buffer_).subspan(start_).first<length_word_bytes>());
    // A packet needs at least its type byte, so zero is refused too. The mark is permanent: next()
    // returns nothing from then on.
    if (length == 0 || length > max_packet_bytes) {
        broken_ = true;
        return std::nullopt;
    }
    // Nothing is consumed yet, so the same length word is read again on the next call.
    if (buffer_.size() - start_ - length_word_bytes < length) return std::nullopt;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + length_word_bytes);
    std::vector<std::uint8_t> packet(first, first + length);
    // Consumed bytes are skipped rather than erased, which spares moving the rest for every
    // packet: a length of 5 moves start_ on by 9. They are erased only once everything is used up
    // or start_ passes max_packet_bytes.
    start_ += length_word_bytes + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > max_packet_bytes) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return packet;
}

RequestWriter::RequestWriter(std::uint8_t type, std::uint32_t id) {
    bytes_.assign(4, 0);  // length, filled in by finish()
    bytes_.push_back(type);
    put_u32(bytes_, id);
}

RequestWriter& RequestWriter::u32(std::uint32_t value) {
    put_u32(bytes_, value);
    return *this;
}

RequestWriter& RequestWriter::u64(std::uint64_t value) {
    put_u32(bytes_, static_cast<std::uint32_t>(value >> 32));
    put_u32(bytes_, static_cast<std::uint32_t>(value));
    return *this;
}

RequestWriter& RequestWriter::str(std::string_view bytes) {
    put_u32(bytes_, static_cast<std::uint32_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

RequestWriter& RequestWriter::attrs(std::optional<std::uint32_t> permissions) {
    // The flags word is written even when there are no attributes, as zero.
    if (!permissions) return u32(0);
    return u32(attr_permissions).u32(*permissions);
}

std::vector<std::uint8_t> RequestWriter::finish() && {
    // The length does not count its own four bytes: a request without fields holds 9 bytes and
    // announces 5. The buffer is then moved out, so the writer is spent.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return std::move(bytes_);
}

std::vector<std::uint8_t> encode_init(std::uint32_t version) {
    std::vector<std::uint8_t> out;
    // One type byte and a four-byte version. INIT has no id, which RequestWriter would add.
    put_u32(out, 5);
    out.push_back(packet::init);
    put_u32(out, version);
    return out;
}

}  // namespace sftp
