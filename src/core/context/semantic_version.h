// Versions by the rules of Semantic Versioning 2.0.0. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app_context {

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre_release {};
    std::string build_metadata {};

    friend bool operator==(SemanticVersion const&, SemanticVersion const&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros. The error text names what is wrong.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The version printed back, e.g. "3.14.0".
[[nodiscard]] std::string to_string(SemanticVersion const& version);

} // namespace app_context
