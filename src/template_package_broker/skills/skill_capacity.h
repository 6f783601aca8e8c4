// Skill capacity errors: a skill folder over a count or size limit. Inside the backend the error travels as the
// text "agent-core.template_dependencies.skill_resources_invalid:OBJECT:ACTUAL:LIMIT"; before it reaches the
// interface it is rewritten into compact JSON that names the skill:
// {"code":...,"details":{"actual":N,"displayName":"...","limit":N,"object":"..."},"message":"<the text form>"}.
// The rewriting accepts the text form or a JSON error of at most 8192 bytes (the Gateway's, as the frame router
// words it) and passes every other error through unchanged, so callers apply it to any error text. Pure; never
// fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace template_package_broker {

// The limit names a capacity error may carry.
inline constexpr std::array<std::string_view, 7> SKILL_CAPACITY_OBJECTS
    = { "maxDepth", "entryCount", "fileCount", "fileBytes", "extractedBytes", "skillBytes", "compressedBytes" };

// The text form: code, object, actual and limit joined by colons, the numbers in plain decimal.
[[nodiscard]] std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit);

} // namespace template_package_broker

namespace template_package_broker::skills::capacity {

// The JSON error that names the skill, when `error` is a capacity error whose actual value (below 2^53) exceeds
// its limit and the trimmed name is an acceptable label; otherwise `error` unchanged.
[[nodiscard]] std::string with_skill_name(std::string error, std::string_view display_name);

} // namespace template_package_broker::skills::capacity
