/*
 * Decides whether a name may be shown by decoding it one scalar at a time and testing each against
 * fixed refused ranges, plus one range that depends on the rule. The first scalar that is refused
 * or cannot be decoded ends the scan.
 */
#include "template_package_broker/skills/skill_labels.h"

#include "support/utf8.h"

#include <utility>

namespace template_package_broker {

static bool refused_in_label(char32_t c, SkillLabelRule rule)
{
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return true;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0xFEFF)
        return true;
    if (c == U'/' || c == U':' || c == U'\\')
        return true;
    switch (rule) {
    // U+2060 itself therefore passes here but not under Reference.
    case SkillLabelRule::Capacity: return c >= 0x2066 && c <= 0x2069;
    case SkillLabelRule::Reference: return c >= 0x2060 && c <= 0x206F;
    }
    std::unreachable();
}

bool skill_label_acceptable(std::string_view label, SkillLabelRule rule)
{
    if (label.empty())
        return false;
    std::size_t scalars = 0;
    for (std::size_t at = 0; at < label.size();) {
        auto const decoded = utf8::decode(label, at);
        if (decoded.length == 0 || refused_in_label(decoded.value, rule))
            return false;
        // Counts scalars, not bytes: 120 three-byte characters, 360 bytes, still pass.
        if (++scalars > MAX_SKILL_LABEL_SCALARS)
            return false;
        at += decoded.length;
    }
    return true;
}

} // namespace template_package_broker
