/*
 * Finds the embedded page file that answers a web view request and unpacks it. A raw request path
 * is first normalised, then tried against the table under several keys in turn, and the asset
 * found can be handed on for Brotli decompression into a buffer the caller owns.
 */
#include "shell/asset_lookup.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "platform/utf8.hpp"
#include "shell/percent_decode.hpp"

namespace shell {

namespace {

const PageAsset* find_key(std::span<const PageAsset> table, std::string_view key) {
    // The binary search needs keys in ascending order. On an unsorted table it may land anywhere,
    // which is why the key is compared again before the entry is returned.
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const PageAsset& a, std::string_view k) { return a.key < k; });
    if (it != table.end() && it->key == key) return &*it;
    // The generated table is sorted, but a table built by hand (tests) need not be.
    const auto linear =
        std::find_if(table.begin(), table.end(), [&](const PageAsset& a) { return a.key == key; });
    return linear == table.end() ? nullptr : &*linear;
}

}  // namespace

std::string request_path(std::string_view path) {
    // The cut comes before decoding, so an escaped "%3F" remains part of the file name. For
    // example "/docs/?x=1" becomes "/docs/", then "/docs", and finally "docs".
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    bool malformed = false;  // a stray "%" is kept as it is
    std::string decoded = platform::decode_utf8_lossy(percent_decode(path, malformed));
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

const PageAsset* lookup_asset(std::span<const PageAsset> table, std::string_view path) {
    const std::string p = request_path(path);
    for (const std::string& key :
         {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")})
        if (const PageAsset* asset = find_key(table, key)) return asset;
    return nullptr;
}

base::Result<std::vector<std::uint8_t>> decompress_asset(const PageAsset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return base::Error("Failed to decompress page asset", {"out of memory"});
    std::vector<std::uint8_t> out;
    std::size_t available_in = asset.compressed.size();
    const std::uint8_t* next_in = asset.compressed.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // With no output space offered, the decoder keeps the data in its own buffer and
        // BrotliDecoderTakeOutput hands it over. That memory belongs to the decoder, so each chunk
        // is copied before the next call.
        std::size_t available_out = 0;
        result =
            BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
        std::size_t size = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
        out.insert(out.end(), chunk, chunk + size);
    }
    // The whole input was supplied at the start, so a decoder still asking for more has met a
    // truncated stream, which counts as failure.
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS;
    // The error code lives in the decoder state and must be read before the state is destroyed.
    const std::string reason = ok ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    BrotliDecoderDestroyInstance(state);
    if (!ok) return base::Error("Failed to decompress page asset", {std::string(asset.key) + ": " + reason});
    return out;
}

}  // namespace shell
