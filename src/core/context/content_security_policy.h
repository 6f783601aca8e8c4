// The content security policy of the interface and its completion for one HTML response: fresh nonces for the
// placeholders the build wrote into the page, and the hash sources the build computed. Pure apart from the
// random source; any thread.
#pragma once

#include "core/context/asset_table.h"
#include "core/context/system_random.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// The configured policy.
inline constexpr std::string_view CONTENT_SECURITY_POLICY
    = "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: http://127.0.0.1:* http://localhost:*; "
      "font-src 'self' data:; connect-src 'self' https: http: blob:; "
      "frame-src https: http://127.0.0.1:* http://localhost:*";

struct CspDirective {
    std::string name {};
    std::vector<std::string> sources {};

    friend bool operator==(CspDirective const&, CspDirective const&) = default;
};

// Splits the policy at ";", trims each piece, and splits it at spaces: the first word names the directive, the
// rest are its sources. Empty pieces and empty words are skipped. Never fails.
[[nodiscard]] std::vector<CspDirective> parse_csp(std::string_view policy);

// "name source source; name source", in the directives' order.
[[nodiscard]] std::string write_csp(std::span<CspDirective const> directives);

// Whether the handler may add nonces and hashes to the script and style directives.
enum class CspModification { Allowed, Disabled };

struct CompletedPage {
    std::string policy {};
    std::string body {};
};

// Replaces each placeholder in the page with a fresh nonce and adds the nonces and the matching hash sources
// to "script-src" and "style-src" (created when missing, with 'self' added when absent). Fails only when the
// random source fails.
[[nodiscard]] std::expected<CompletedPage, std::string> complete_page_policy(std::string_view policy,
    std::string page_text, std::span<CspHashSource const> hash_sources, RandomSource random,
    CspModification modification = CspModification::Allowed);

} // namespace app_context
