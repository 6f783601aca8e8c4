// The marketplace request for a shared skill package: POST /api/tovrel/skills/{id}/download with the user's bearer
// token and the allowed interface headers, answering the reply's payload (its "data" member when it has one, else
// the whole reply). What the payload holds is checked by the caller. Blocks the calling thread; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

inline constexpr std::chrono::milliseconds TOVREL_SKILL_PACKAGE_BUDGET{120'000};
inline constexpr std::uint64_t TOVREL_SKILL_PACKAGE_REPLY_LIMIT = 32 * 1024 * 1024;

struct SkillPackageRequest {
    std::optional<std::string> base {};
    std::string token {};
    std::string skill_id {}; // already trimmed by the caller
    std::optional<ForwardedHeaders> headers {};
    std::optional<std::string> execution_id {};
};

// The identifier as one application/x-www-form-urlencoded value: letters, digits and "*-._" stay, a space is
// "+", every other byte "%XX" in upper-case hex.
[[nodiscard]] std::string form_urlencoded(std::string_view text);

// The payload, or the error text: a blank token, an unusable base, no client, a transport failure, an unreadable
// body, or a reply outside 2xx. A reply text that is not JSON is a null payload. The token is never logged.
[[nodiscard]] std::expected<Json, std::string> download_tovrel_skill_package_json(SkillPackageRequest request);

} // namespace auth_corvenath
