/*
 * Parses PHC strings, the one-line text form of a password hash, into a PhcString. The text is
 * split at '$' and the fields are taken strictly from left to right, each optional one recognised
 * by its shape. The salt stays text and the hash is decoded, while parameter values are only
 * checked for allowed characters; callers turn them into numbers with phc_decimal.
 */
#include "crypto/phc.hpp"

#include <algorithm>
#include <charconv>

#include "crypto/base64.hpp"

namespace crypto {

namespace {

using base::Error;

constexpr std::size_t max_symbol_length = 32;

bool is_symbol_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '+' || c == '.' || c == '-';
}

bool is_symbol(std::string_view s) {
    return !s.empty() && s.size() <= max_symbol_length && std::all_of(s.begin(), s.end(), is_symbol_char);
}

bool is_value(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_value_char);
}

// Keeps empty parts and returns at least one, so fields[0] in parse_phc exists even for a lone
// "$". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

bool is_version_field(std::string_view field) {
    return field.starts_with("v=") && field.size() > 2 &&
           std::all_of(field.begin() + 2, field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::uint32_t> phc_decimal(std::string_view s) {
    // "0" passes and "019" does not, so each number has a single spelling.
    if (s.empty() || (s.size() > 1 && s[0] == '0') || s[0] == '+' || s[0] == '-') return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit, so "12x" is caught by the end check; 4294967296 is
    // caught by the error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string_view> PhcString::param(std::string_view name) const {
    for (const auto& p : params)
        if (p.name == name) return std::string_view(p.value);
    return std::nullopt;
}

base::Result<PhcString> parse_phc(std::string_view text) {
    if (!text.starts_with('$')) return Error("missing leading '$'");
    const auto fields = split(text.substr(1), '$');
    PhcString out;
    std::size_t i = 0;

    if (!is_symbol(fields[i])) return Error("invalid algorithm identifier");
    out.algorithm = std::string(fields[i++]);

    // The version must be tried before the parameters, as "v=19" also contains '='. A field such
    // as "v=x" is not taken here and is read as a parameter.
    if (i < fields.size() && is_version_field(fields[i])) {
        const auto v = phc_decimal(fields[i].substr(2));
        if (!v) return Error("invalid version");
        out.version = *v;
        ++i;
    }

    // An '=' is enough to tell parameters from a salt, because is_value_char does not allow it in
    // a salt.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (const auto pair : split(fields[i], ',')) {
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) return Error("parameter without value");
            const auto name = pair.substr(0, eq);
            const auto value = pair.substr(eq + 1);
            if (!is_symbol(name)) return Error("invalid parameter name");
            if (!is_value(value)) return Error("invalid parameter value");
            if (out.param(name)) return Error("duplicate parameter");
            out.params.push_back({std::string(name), std::string(value)});
        }
        ++i;
    }

    if (i < fields.size()) {
        // The field after a trailing '$' is empty and fails here, so "$argon2id$" is refused while
        // "$argon2id" parses without salt or hash.
        if (!is_value(fields[i])) return Error("invalid salt");
        out.salt = std::string(fields[i++]);
    }

    if (i < fields.size()) {
        auto hash = base64_decode(fields[i]);
        // Empty text decodes without error to no bytes, so an empty hash needs its own check.
        if (!hash || fields[i].empty()) return Error("invalid hash");
        out.hash = std::move(hash).value();
        ++i;
    }

    if (i < fields.size()) return Error("too many fields");
    return out;
}

}  // namespace crypto
