/*
 * Reads the input twice over: as one packet, and as a stream that the frame reader cuts once in a
 * single append and once in small pieces. Both cuts must agree, and a walk along the input then
 * matches each packet with its length word and bytes. Each packet cut from the single append also
 * goes through check_packet, which parses it, writes it with the encoder here and parses that
 * again. The encoder is written apart from the parser, so it must follow the same wire layout.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sftp/sftp_packets.hpp"

// Any server bytes: the frame reader cuts the same packets however the stream arrives and never
// reads past a length word; a packet that parses reads back the same from its plain encoding.
namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Writes the high byte first: 0x01020304 becomes 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_str(Bytes& out, const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// The flags word tells the parser which fields follow, so the fields must be written in this
// order: size, ids, permissions, times. One flag covers both ids and one covers both times, hence
// the pairing checks, which also guard the reads of gid and mtime below.
void put_attrs(Bytes& out, const sftp::Attrs& a) {
    require(a.uid.has_value() == a.gid.has_value(), "a uid without a gid");
    require(a.atime.has_value() == a.mtime.has_value(), "an access time without a modification time");
    const std::uint32_t flags = (a.size ? sftp::attr_size : 0) | (a.uid ? sftp::attr_uid_gid : 0) |
                                (a.permissions ? sftp::attr_permissions : 0) |
                                (a.atime ? sftp::attr_access_time : 0);
    put_u32(out, flags);
    if (a.size) {
        // The 64-bit size goes out as two words, high half first: 0x100000002 becomes 1, then 2.
        put_u32(out, static_cast<std::uint32_t>(*a.size >> 32));
        put_u32(out, static_cast<std::uint32_t>(*a.size));
    }
    if (a.uid) {
        put_u32(out, *a.uid);
        put_u32(out, *a.gid);
    }
    if (a.permissions) put_u32(out, *a.permissions);
    if (a.atime) {
        put_u32(out, *a.atime);
        put_u32(out, *a.mtime);
    }
}

// The plain form of a parsed packet: empty status texts.
Bytes encode(const sftp::Packet& p) {
    Bytes out;
    if (const auto* v = std::get_if<sftp::VersionReply>(&p)) {
        out.push_back(sftp::packet::version);
        put_u32(out, v->version);
        for (const auto& [name, value] : v->extensions) {
            put_str(out, name);
            put_str(out, value);
        }
        return out;
    }
    const auto& reply = std::get<sftp::Reply>(p);
    const auto& body = reply.body;
    // Indexed by the position of the alternative held in the reply body, so this order must match
    // the variant's; reordering either one alone would write the wrong type byte.
    const std::uint8_t types[] = {sftp::packet::status, sftp::packet::handle, sftp::packet::data,
                                  sftp::packet::name, sftp::packet::attrs};
    out.push_back(types[body.index()]);
    put_u32(out, reply.id);
    if (const auto* s = std::get_if<sftp::StatusReply>(&body)) {
        put_u32(out, s->code);
        // Each empty text is a zero length word, so a plain status packet has 1 + 4 + 4 + 4 + 4 =
        // 17 bytes.
        put_str(out, "");
        put_str(out, "");
    } else if (const auto* h = std::get_if<sftp::HandleReply>(&body)) {
        put_str(out, h->handle);
    } else if (const auto* d = std::get_if<sftp::DataReply>(&body)) {
        put_str(out, d->data);
    } else if (const auto* n = std::get_if<sftp::NameReply>(&body)) {
        put_u32(out, static_cast<std::uint32_t>(n->entries.size()));
        for (const auto& entry : n->entries) {
            put_str(out, entry.name);
            put_str(out, entry.long_name);
            put_attrs(out, entry.attrs);
        }
    } else {
        put_attrs(out, std::get<sftp::AttrsReply>(body).attrs);
    }
    return out;
}

void check_packet(std::span<const std::uint8_t> bytes) {
    const auto parsed = sftp::parse_packet(bytes);
    if (!parsed) return;
    if (const auto* reply = std::get_if<sftp::Reply>(&*parsed)) {
        // An entry takes at least 12 bytes: two length words and a flags word. A 33-byte packet, 9
        // of them before the entries, has room for 2, and 33 / 12 gives 2.
        if (const auto* n = std::get_if<sftp::NameReply>(&reply->body))
            require(n->entries.size() <= bytes.size() / 12, "more names than the packet has room for");
        // The 9 bytes are the type byte, the id and the data's length word.
        if (const auto* d = std::get_if<sftp::DataReply>(&reply->body))
            require(d->data.size() + 9 <= bytes.size(), "more data than the packet holds");
    }
    // The comparison is between two plain encodings, not with the input, because the plain form
    // drops status texts the input may carry.
    const Bytes plain = encode(*parsed);
    const auto again = sftp::parse_packet(plain);
    require(again.has_value(), "the plain form of a parsed packet does not parse");
    require(encode(*again) == plain, "the plain form of a parsed packet reads back otherwise");
}

// Every packet the reader cuts, with whether it then gave up on the stream.
std::pair<std::vector<Bytes>, bool> frames(std::span<const std::uint8_t> stream, std::size_t piece) {
    sftp::FrameReader reader;
    std::vector<Bytes> out;
    // A piece of 0 would never advance, so callers pass at least 1. The reader is drained after
    // each append, since one piece may complete several packets or none.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.append(stream.subspan(at, std::min(piece, stream.size() - at)));
        while (auto packet = reader.next()) out.push_back(std::move(*packet));
    }
    return {out, reader.broken()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_packet(input);

    const auto [whole, whole_broken] = frames(input, input.empty() ? 1 : input.size());
    // Gives pieces of 1 to 13 bytes: a first byte of 26 gives 1, one of 25 gives 13. Pieces
    // shorter than 4 split the length word itself. The size test keeps data[0] from being read on
    // empty input.
    const auto [pieces, pieces_broken] = frames(input, size == 0 ? 1 : data[0] % 13 + 1);
    require(whole == pieces && whole_broken == pieces_broken, "the packets depend on how the stream arrived");
    std::size_t at = 0;
    for (const Bytes& packet : whole) {
        require(!packet.empty() && packet.size() <= sftp::max_packet_bytes,
                "a packet outside the length bounds");
        // Must come before the length word is read back, as it keeps those four reads inside the
        // input.
        require(at + 4 + packet.size() <= size, "a packet that reads past the stream");
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length = (length << 8) | data[at + i];
        require(length == packet.size() && std::equal(packet.begin(), packet.end(),
                                                      input.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                "a packet that is not the bytes its length word announced");
        // Packets must lie back to back: after packets of 5 and 3 bytes, the position goes from 0
        // to 9 to 16. A skipped or repeated byte would make the next comparison fail.
        at += 4 + packet.size();
        check_packet(packet);
    }
    return 0;
}
