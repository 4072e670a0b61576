#pragma once

// The page channel's wire format, shared by the program and its web-process extension. A stream
// of frames, each an 8-byte head (the call's id, then the body's length: 32 bits each, in this
// machine's byte order, since both ends run on it) and the body: the page's call message one way,
// its answer's envelope text the other. Header-only, for both ends.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace shell::page_channel {

// The user message by which the extension asks the web view for the channel's socket.
inline constexpr const char* handshake_name = "tavro.page-channel";
// The function the extension gives the page's main frame: (message, reply) -> accepted.
inline constexpr const char* page_function = "__TAVRO_CHANNEL__";
// Where the extension is found, beside the program.
inline constexpr const char* extension_folder = "web-extensions";

inline constexpr std::size_t head_bytes = 8;
// Far above any call the page makes (a file of 16 MiB saved from the editor, escaped); the
// extension sends no larger one this way.
inline constexpr std::uint32_t max_call_bytes = 256u << 20;

// A frame of this id and no body, from the extension, marks the start of a new document in the
// main frame: the calls before it are the old document's, those after it the new one's. No call
// takes this id.
inline constexpr std::uint32_t new_document_id = 0;

struct FrameHead {
    std::uint32_t id = 0;
    std::uint32_t length = 0;
};

inline void write_head(const FrameHead& head, char* out) {
    std::memcpy(out, &head.id, 4);
    std::memcpy(out + 4, &head.length, 4);
}

// The head at the start of `bytes`, or none while fewer than head_bytes have come.
inline std::optional<FrameHead> read_head(std::string_view bytes) {
    if (bytes.size() < head_bytes) return std::nullopt;
    FrameHead head;
    std::memcpy(&head.id, bytes.data(), 4);
    std::memcpy(&head.length, bytes.data() + 4, 4);
    return head;
}

}  // namespace shell::page_channel
