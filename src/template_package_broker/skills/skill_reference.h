// Skill-reference diagnostics: the Gateway's report that a skill's SKILL.md refers to a resource wrongly. The
// backend never makes one; it reads the Gateway's strictly (exactly the five known keys, enumerations matched
// exactly), shows only diagnostics about the skill's own SKILL.md whose names are safe labels, and republishes
// them as the public error {"code":"agent-core.template_dependencies.skill_resources_invalid","details":{...}} with
// the details' keys in alphabetical order. Anything else yields nothing and the caller shows a plain code. Pure.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::skills::skill_reference {

enum class DiagnosticKind {
    SkillReference,
};

enum class ReferenceReason {
    AbsolutePath,
    OutsidePackage,
    MissingResource,
    InvalidReference,
};

struct ReferenceDiagnostic {
    DiagnosticKind kind = DiagnosticKind::SkillReference;
    ReferenceReason reason = ReferenceReason::InvalidReference;
    std::string source_path;
    std::optional<std::string> display_name; // null reads as absent
    std::optional<std::string> resource_name;

    bool operator==(ReferenceDiagnostic const&) const = default;
};

[[nodiscard]] std::string_view diagnostic_kind_name(DiagnosticKind kind);
[[nodiscard]] std::string_view reference_reason_name(ReferenceReason reason);

// The diagnostic of a JSON object: the error says what did not fit.
[[nodiscard]] std::expected<ReferenceDiagnostic, std::string> read_reference_diagnostic(Json const& value);
// The keys kind, reason, sourcePath, then displayName and resourceName when present (sorted, as Json keeps them).
[[nodiscard]] Json reference_diagnostic_json(ReferenceDiagnostic const& diagnostic);

// Non-empty, no white space at either end, at most 120 scalar values, not "." or "..", and none of the control,
// zero-width, bidirectional and U+2060 block characters, "/", ":" or "\".
[[nodiscard]] bool safe_label(std::string_view text);

// The public error of a diagnostic about "SKILL.md" under the skill code; nothing for anything else.
[[nodiscard]] std::optional<std::string> public_error(std::string_view code, Json const& details);

// Whether the text (at most 8192 bytes) is itself a public error that public_error would make again.
[[nodiscard]] bool is_reference_error(std::string_view error);

} // namespace template_package_broker::skills::skill_reference
