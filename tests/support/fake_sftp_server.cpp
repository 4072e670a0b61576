// A small SFTP version 3 server of the tests, on its standard input and output, that answers as a
// broken or hostile server does. What it answers, it answers in real SFTP v3 framing. Its first
// argument chooses how it behaves:
//   deep       every folder holds a folder "d", without end
//   names      listings hold "", ".", "..", names with "/" and with a NUL beside ordinary ones
//   silent     never answers a request
//   wrong-id   answers every request under an id that no request has
//   cut-short  answers the first request with a frame shorter than its length word, then nothing
//   endless-empty  answers every READDIR with no names, never with end of file
//   endless-short  answers every READDIR with 1,000 short names, never with end of file; it ends the
//              session after 2,000,000 names, twice what a client should take
//   endless-long   the same with names of 4,000 bytes, ending after 256 MiB of names
//   wide,N,LEN,XX  a home of 4,000 bytes (REALPATH of "."), and every folder holds N names of LEN
//              bytes, each the byte of hex XX repeated, 1,000 to a READDIR
//   version-slow   sends a VERSION of a real size one byte every 100 ms
//   version-huge   sends a VERSION of 512 KiB (well-formed extension pairs)
// Its second argument is a file to which it adds a line for every request it reads: the request's
// name and its path (a handle's folder for READDIR and CLOSE), a NUL written as "\0".
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t fx_init = 1;
constexpr std::uint8_t fx_version = 2;
constexpr std::uint8_t fx_close = 4;
constexpr std::uint8_t fx_opendir = 11;
constexpr std::uint8_t fx_readdir = 12;
constexpr std::uint8_t fx_remove = 13;
constexpr std::uint8_t fx_rmdir = 15;
constexpr std::uint8_t fx_realpath = 16;
constexpr std::uint8_t fx_status = 101;
constexpr std::uint8_t fx_handle = 102;
constexpr std::uint8_t fx_name = 104;

constexpr std::uint32_t status_ok = 0;
constexpr std::uint32_t status_eof = 1;
constexpr std::uint32_t status_unsupported = 8;
constexpr std::uint32_t attr_permissions = 0x4;
constexpr std::uint32_t folder_mode = 040755;
constexpr std::uint32_t file_mode = 0100644;

class Out {
public:
    Out& u8(std::uint8_t v) {
        bytes_.push_back(static_cast<char>(v));
        return *this;
    }
    Out& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Out& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_.append(s);
        return *this;
    }
    // The packet with its length word.
    std::string framed() const {
        return Out().u32(static_cast<std::uint32_t>(bytes_.size())).bytes_ + bytes_;
    }

private:
    std::string bytes_;
};

class In {
public:
    explicit In(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t u8() { return pos_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[pos_++]) : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
    std::string str() {
        const std::uint32_t n = u32();
        std::string s(bytes_.substr(std::min(pos_, bytes_.size()), n));
        pos_ += n;
        return s;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(1, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_exactly(std::string& into, std::size_t n) {
    into.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(0, into.data() + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One packet without its length word; nothing at the end of the input.
std::optional<std::string> next_packet() {
    std::string length;
    if (!read_exactly(length, 4)) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : length) n = (n << 8) | static_cast<std::uint8_t>(c);
    std::string packet;
    if (n == 0 || n > (1u << 20) || !read_exactly(packet, n)) return std::nullopt;
    return packet;
}

std::string status(std::uint32_t id, std::uint32_t code) {
    return Out().u8(fx_status).u32(id).u32(code).str("").str("").framed();
}

struct Entry {
    std::string name;
    std::uint32_t mode;
};

// Long names as the names themselves, unless `short_long_names`: then empty.
std::string names(std::uint32_t id, const std::vector<Entry>& entries, bool short_long_names = false) {
    Out out;
    out.u8(fx_name).u32(id).u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries)
        out.str(e.name).str(short_long_names ? std::string_view() : e.name).u32(attr_permissions).u32(e.mode);
    return out.framed();
}

// One READDIR's worth of an endless listing, the `round`th; nothing once the mode has sent all it
// sends (the session then ends, so that a client that takes it all still gets an answer).
std::optional<std::vector<Entry>> endless_round(std::string_view mode, std::uint64_t round) {
    if (mode == "endless-empty") return std::vector<Entry>{};
    const bool long_names = mode == "endless-long";
    const std::size_t per_round = long_names ? 200 : 1000;
    const std::uint64_t rounds = long_names ? (256u << 20) / (200 * 4000) + 1 : 2'000'000 / per_round;
    if (round >= rounds) return std::nullopt;
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < per_round; ++i) {
        std::string name = std::to_string(round * per_round + i);
        if (long_names) name.resize(4000, 'n');
        entries.push_back({std::move(name), file_mode});
    }
    return entries;
}

// The "wide" mode's folders: how many names, and each name.
struct Wide {
    std::uint64_t entries = 0;
    std::string name;
};

std::optional<Wide> wide_mode(std::string_view mode) {
    unsigned long long entries = 0;
    unsigned length = 0;
    unsigned byte = 0;
    if (std::sscanf(std::string(mode).c_str(), "wide,%llu,%u,%x", &entries, &length, &byte) != 3)
        return std::nullopt;
    return Wide{entries, std::string(length, static_cast<char>(byte))};
}

// The `round`th READDIR's names of a wide folder; nothing once all were sent.
std::vector<Entry> wide_round(const Wide& wide, std::uint64_t round) {
    constexpr std::uint64_t per_round = 1000;
    std::vector<Entry> entries;
    for (std::uint64_t i = round * per_round; i < wide.entries && i < (round + 1) * per_round; ++i)
        entries.push_back({wide.name, file_mode});
    return entries;
}

// The listing of `folder` in the modes that list.
std::vector<Entry> listing(std::string_view mode, std::string_view folder) {
    if (mode == "deep") return {{".", folder_mode}, {"..", folder_mode}, {"d", folder_mode}};
    using namespace std::string_literals;
    if (folder.size() >= 4 && folder.substr(folder.size() - 4) == "/sub") {
        return {
            {".", folder_mode}, {"../../escape", file_mode}, {"inner.txt", file_mode}, {"..", folder_mode}};
    }
    // Files all, but for "sub": the old walk that joined these as they came then ends quickly.
    return {{".", folder_mode},       {"..", folder_mode},  {"", file_mode},  {"a/b", file_mode},
            {"../escape", file_mode}, {"x\0y"s, file_mode}, {"/", file_mode}, {"ok.txt", file_mode},
            {"sub", folder_mode},     {"..", file_mode}};
}

std::string printable(std::string_view path) {
    std::string out;
    for (const char c : path) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

const char* request_name(std::uint8_t type) {
    switch (type) {
        case fx_close:
            return "close";
        case fx_opendir:
            return "opendir";
        case fx_readdir:
            return "readdir";
        case fx_remove:
            return "remove";
        case fx_rmdir:
            return "rmdir";
        case 3:
            return "open";
        case 5:
            return "read";
        case 6:
            return "write";
        case 9:
            return "setstat";
        case 14:
            return "mkdir";
        case 16:
            return "realpath";
        case 18:
            return "rename";
        default:
            return "other";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODE LOG (see the head of the source)\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    std::FILE* log = std::fopen(argv[2], "a");
    if (log == nullptr) return 1;

    const auto init = next_packet();
    if (!init || In(*init).u8() != fx_init) return 1;
    if (mode == "version-slow") {
        // 1 KiB, as large as servers' real ones with their extensions: over 100 s.
        Out version;
        version.u8(fx_version).u32(3);
        for (int i = 0; i < 50; ++i) version.str("ext@example").str("1");
        for (const char c : version.framed()) {
            if (!write_all(std::string_view(&c, 1))) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } else if (mode == "version-huge") {
        Out version;
        version.u8(fx_version).u32(3);
        for (int i = 0; i < 1024; ++i)
            version.str("ext" + std::to_string(i) + "@example").str(std::string(500, 'v'));
        if (!write_all(version.framed())) return 1;
    } else if (!write_all(Out().u8(fx_version).u32(3).framed())) {
        return 1;
    }

    struct Open {
        std::string folder;
        bool listed = false;
        std::uint64_t rounds = 0;  // READDIRs answered, in the endless modes
    };
    const bool endless = mode.substr(0, 8) == "endless-";
    const std::optional<Wide> wide = wide_mode(mode);
    std::map<std::string, Open> handles;
    std::uint32_t next_handle = 0;
    bool answering = true;
    while (const auto packet = next_packet()) {
        In in(*packet);
        const std::uint8_t type = in.u8();
        const std::uint32_t id = in.u32();
        std::string path = in.str();
        const auto handle = handles.find(path);
        const bool by_handle = type == fx_readdir || type == fx_close;
        std::fprintf(log, "%s %s\n", request_name(type),
                     printable(by_handle && handle != handles.end() ? handle->second.folder : path).c_str());
        std::fflush(log);

        std::string reply;
        if (!answering || mode == "silent") continue;
        if (mode == "wrong-id") {
            reply = status(id ^ 0x80000000u, status_ok);
        } else if (mode == "cut-short") {
            // The length word of a whole status reply, and only its first five bytes.
            reply = status(id, status_ok).substr(0, 9);
            answering = false;
        } else if (type == fx_opendir) {
            const std::string h = std::to_string(next_handle++);
            handles[h] = {path};
            reply = Out().u8(fx_handle).u32(id).str(h).framed();
        } else if (type == fx_realpath && wide) {
            reply = names(id, {{"/" + std::string(3999, 'h'), folder_mode}});
        } else if (type == fx_readdir && handle != handles.end() && wide) {
            const auto entries = wide_round(*wide, handle->second.rounds++);
            reply = entries.empty() ? status(id, status_eof) : names(id, entries, true);
        } else if (type == fx_readdir && handle != handles.end() && endless) {
            const auto entries = endless_round(mode, handle->second.rounds++);
            if (!entries) return 0;
            reply = names(id, *entries, true);
        } else if (type == fx_readdir && handle != handles.end()) {
            reply = handle->second.listed ? status(id, status_eof)
                                          : names(id, listing(mode, handle->second.folder));
            handle->second.listed = true;
        } else if (type == fx_close && handle != handles.end()) {
            handles.erase(handle);
            reply = status(id, status_ok);
        } else if (type == fx_remove || type == fx_rmdir) {
            reply = status(id, status_ok);
        } else {
            reply = status(id, status_unsupported);
        }
        if (!write_all(reply)) return 1;
    }
    return 0;
}
