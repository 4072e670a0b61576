/*
 * Checks the SFTP packet code from both sides: reply bytes written by hand are parsed and their
 * fields compared, and requests built by the writer are compared byte for byte. The small helpers
 * spell a packet as a type byte, a four byte request id and length-prefixed strings joined with +,
 * so the expected bytes do not come from the code under test. The parser is given packets without
 * their length word; cutting a stream into packets is the frame reader's part and has its own
 * test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sftp/sftp_packets.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that byte lists can be written without casts; only the low eight bits of a value
// are kept.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The left side is taken by value, so joining pieces leaves named ones such as id7 unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An SFTP string is its length in four big-endian bytes, then the text without a terminator:
// "docs" becomes 0, 0, 0, 4, d, o, c, s.
Bytes str(const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    Bytes out = bytes({int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)});
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

const Bytes id7 = bytes({0, 0, 0, 7});

TEST(SftpPackets, ReadsEachReplyWeAskFor) {
    // VERSION 3 with one extension pair.
    const auto version =
        sftp::parse_packet(bytes({2, 0, 0, 0, 3}) + str("posix-rename@openssh.com") + str("1"));
    ASSERT_TRUE(version);
    EXPECT_EQ(std::get<sftp::VersionReply>(*version).version, 3u);

    // STATUS with and without the message and language tag older servers leave out.
    for (const Bytes& status : {bytes({101}) + id7 + bytes({0, 0, 0, 1}) + str("End of file") + str(""),
                                bytes({101}) + id7 + bytes({0, 0, 0, 1})}) {
        const auto parsed = sftp::parse_packet(status);
        ASSERT_TRUE(parsed);
        const auto& reply = std::get<sftp::Reply>(*parsed);
        EXPECT_EQ(reply.id, 7u);
        EXPECT_EQ(std::get<sftp::StatusReply>(reply.body).code, sftp::status_eof);
    }

    const auto handle = sftp::parse_packet(bytes({102}) + id7 + str("h\0x"));
    ASSERT_TRUE(handle);
    EXPECT_EQ(std::get<sftp::HandleReply>(std::get<sftp::Reply>(*handle).body).handle, "h");

    // NAME with one entry carrying every attribute (an extended pair too) and one carrying none.
    const Bytes all_attrs = bytes({0x80, 0, 0, 0x0F}) + bytes({0, 0, 0, 0, 0, 0, 0x12, 0x34}) +
                            bytes({0, 0, 3, 0xE8, 0, 0, 3, 0xE9}) + bytes({0, 0, 0x41, 0xED}) +
                            bytes({0, 0, 0, 1, 0x65, 0x4F, 0x1A, 0x00}) + bytes({0, 0, 0, 1}) + str("k") +
                            str("v");
    // After the count of 2 comes a name, a long name and attributes for each entry. The last four
    // zero bytes are the flags of "bare": with no bit set no field follows, so its optional fields
    // stay empty. In the full entry 0x41ED is octal 040755, a directory with mode 0755.
    const auto names =
        sftp::parse_packet(bytes({104}) + id7 + bytes({0, 0, 0, 2}) + str("docs") + str("drwxr-xr-x docs") +
                           all_attrs + str("bare") + str("bare") + bytes({0, 0, 0, 0}));
    ASSERT_TRUE(names);
    const auto& entries = std::get<sftp::NameReply>(std::get<sftp::Reply>(*names).body).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "docs");
    EXPECT_EQ(entries[0].attrs.size, 0x1234u);
    EXPECT_EQ(entries[0].attrs.uid, 1000u);
    EXPECT_EQ(entries[0].attrs.gid, 1001u);
    EXPECT_EQ(entries[0].attrs.permissions, 040755u);
    EXPECT_EQ(entries[0].attrs.atime, 1u);
    EXPECT_EQ(entries[0].attrs.mtime, 0x654F1A00u);
    EXPECT_EQ(entries[1].name, "bare");
    EXPECT_FALSE(entries[1].attrs.permissions);
    EXPECT_FALSE(entries[1].attrs.size);
}

TEST(SftpPackets, AReplyNamesItsRequest) {
    // The id is read big-endian, as every SFTP integer.
    const auto reply = sftp::parse_reply(bytes({101, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 0x12345678u);
    EXPECT_EQ(std::get<sftp::StatusReply>(reply->body).code, sftp::status_ok);
    // The server's VERSION answers no request, nor does a reply that cannot be read.
    EXPECT_FALSE(sftp::parse_reply(bytes({2, 0, 0, 0, 3})));
    // The id can be read here but the status code is missing; an id alone does not make a reply.
    EXPECT_FALSE(sftp::parse_reply(bytes({101}) + id7));
}

TEST(SftpPackets, RefusesPacketsThatLie) {
    // For example, flags 0x05 promise an eight byte size and four bytes of permissions, but four
    // bytes follow in all. The huge lengths and counts must fail against the bytes really there,
    // without overflowing a sum or reserving room for them.
    const struct {
        const char* name;
        Bytes packet;
    } broken[] = {
        {"empty", {}},
        {"type we never ask for", bytes({1}) + id7},
        {"id cut short", bytes({101, 0, 0})},
        {"status without its code", bytes({101}) + id7},
        {"status with bytes left over",
         bytes({101}) + id7 + bytes({0, 0, 0, 0}) + str("") + str("") + bytes({9})},
        {"handle longer than the packet", bytes({102}) + id7 + bytes({0, 0, 0, 9, 'a'})},
        {"data length near 4 GiB", bytes({103}) + id7 + bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
        {"name count far beyond the entries",
         bytes({104}) + id7 + bytes({0x7F, 0xFF, 0xFF, 0xFF}) + str("a") + str("a") + bytes({0, 0, 0, 0})},
        {"attrs flags promising more", bytes({105}) + id7 + bytes({0, 0, 0, 0x05, 0, 0, 0, 1})},
        {"extended count beyond the pairs",
         bytes({105}) + id7 + bytes({0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"version cut short", bytes({2, 0, 0})},
        {"version extension without its value", bytes({2, 0, 0, 0, 3}) + str("ext")},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sftp::parse_packet(c.packet));
    }
}

TEST(SftpPackets, FramesFollowTheLengthWords) {
    const Bytes first = bytes({0, 0, 0, 5, 2, 0, 0, 0, 3});
    // The length word counts what follows it: one type byte, four of id and four of status code
    // make 9.
    const Bytes second = bytes({0, 0, 0, 9, 101}) + id7 + bytes({0, 0, 0, 0});
    const Bytes stream = first + second;
    // Handed over one byte at a time, the packets still come out whole and in order.
    sftp::FrameReader frames;
    std::vector<Bytes> out;
    for (const auto b : stream) {
        frames.append(std::span(&b, 1));
        while (auto packet = frames.next()) out.push_back(*packet);
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Bytes(first.begin() + 4, first.end()));
    EXPECT_EQ(out[1], Bytes(second.begin() + 4, second.end()));
    EXPECT_FALSE(frames.broken());

    // Lengths that no packet may have: zero, 0x00100001 (one byte above 1 MiB) and the largest
    // 32-bit value. They are refused on the length word, without waiting for the body. An empty
    // next() also means "not all here yet", so broken() is what tells the two apart.
    for (const Bytes& lie :
         {bytes({0, 0, 0, 0, 1}), bytes({0, 0x10, 0, 1, 101}), bytes({0xFF, 0xFF, 0xFF, 0xFF})}) {
        sftp::FrameReader reader;
        reader.append(lie);
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.broken());
    }
}

TEST(SftpPackets, RequestsCarryExactlyTheirFields) {
    // OPEN "/f" for writing: flags 0x1A and an attribute block with no fields.
    sftp::RequestWriter open_writer(3, 7);
    open_writer.str("/f").u32(0x1A).attrs(std::nullopt);
    const Bytes open = std::move(open_writer).finish();
    // 19 is one type byte, four of id, six for the path with its length, four of flags and four of
    // attribute flags.
    EXPECT_EQ(open, bytes({0, 0, 0, 19, 3}) + id7 + str("/f") + bytes({0, 0, 0, 0x1A}) + bytes({0, 0, 0, 0}));
    // SETSTAT with the permissions field alone.
    sftp::RequestWriter setstat_writer(9, 7);
    setstat_writer.str("/f").attrs(0755);
    const Bytes setstat = std::move(setstat_writer).finish();
    // Attribute flag 4 announces the permissions, and 0755 is 0x1ED, sent as 0, 0, 1, 0xED.
    EXPECT_EQ(setstat, bytes({0, 0, 0, 19, 9}) + id7 + str("/f") + bytes({0, 0, 0, 4, 0, 0, 1, 0xED}));
    // INIT carries no request id: the version comes right after the type byte, so the length is 5.
    EXPECT_EQ(sftp::encode_init(3), bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));
}

}  // namespace
