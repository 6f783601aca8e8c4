// The names of skills as they may appear in an error the interface shows: one line of visible text, no path
// separators or drive colons, nothing that reorders or hides characters (bidirectional controls, zero-width
// characters). Two rules share the scan: a capacity error trims a name and refuses only the isolate controls of
// the U+2060 block, a reference diagnostic refuses any U+2060 to U+206F and any white space at the ends. Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace template_package_broker {

inline constexpr std::size_t MAX_SKILL_LABEL_SCALARS = 120;

enum class SkillLabelRule {
    Capacity,
    Reference,
};

// Non-empty well-formed UTF-8 of at most 120 scalar values, none of them refused by the rule.
[[nodiscard]] bool skill_label_acceptable(std::string_view label, SkillLabelRule rule);

} // namespace template_package_broker
