/*
 * Reads a reference diagnostic out of JSON, judges whether it may be shown and writes it back as
 * the text of a public error. public_error joins the steps: read_reference_diagnostic yields typed
 * values, the source path and names are checked, and reference_diagnostic_json builds the details
 * anew from those values instead of passing the input on. is_reference_error sends a finished
 * error text down the same path, so recognising and publishing follow one set of rules.
 */
#include "template_package_broker/skills/skill_reference.h"

#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/skills/skill_labels.h"

#include <array>
#include <utility>

namespace template_package_broker::skills::skill_reference {

static constexpr std::size_t MAX_REFERENCE_ERROR_BYTES = 8'192;
static constexpr std::string_view REFERENCED_SOURCE = "SKILL.md";
static constexpr std::array<std::string_view, 5> DIAGNOSTIC_FIELDS
    = { "kind", "reason", "sourcePath", "displayName", "resourceName" };
// Searched when a reason is read. An enumerator left out here would still be written by
// reference_reason_name but refused by read_reference_diagnostic.
static constexpr std::array<ReferenceReason, 4> REFERENCE_REASONS = { ReferenceReason::AbsolutePath,
    ReferenceReason::OutsidePackage, ReferenceReason::MissingResource, ReferenceReason::InvalidReference };

std::string_view diagnostic_kind_name(DiagnosticKind kind)
{
    switch (kind) {
    case DiagnosticKind::SkillReference: return "skill_reference";
    }
    // Getting here is undefined behaviour, so a new enumerator needs its case above.
    std::unreachable();
}

std::string_view reference_reason_name(ReferenceReason reason)
{
    switch (reason) {
    case ReferenceReason::AbsolutePath: return "absolute_path";
    case ReferenceReason::OutsidePackage: return "outside_package";
    case ReferenceReason::MissingResource: return "missing_resource";
    case ReferenceReason::InvalidReference: return "invalid_reference";
    }
    std::unreachable();
}

// The result has two layers: an error means the field is present but could not be read as text, an
// empty optional means it is absent or null.
static std::expected<std::optional<std::string>, std::string> optional_diagnostic_text(
    strict_json::Record const& record, std::string_view field)
{
    auto const* value = record.find(field);
    if (!value || value->is_null())
        return std::optional<std::string>();
    auto text = strict_json::read_text(*value);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

static std::expected<std::string, std::string> required_diagnostic_text(
    strict_json::Record const& record, std::string_view field)
{
    auto const* value = record.find(field);
    // Only absence is handled here; a null is not taken as absent, as it is for the optional
    // fields, but goes on to read_text.
    if (!value)
        return std::unexpected("missing field `" + std::string(field) + "`");
    return strict_json::read_text(*value);
}

std::expected<ReferenceDiagnostic, std::string> read_reference_diagnostic(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("a diagnostic is an object"));
    auto record = strict_json::Record::open(value, DIAGNOSTIC_FIELDS);
    if (!record)
        return std::unexpected(std::move(record.error()));
    auto kind = required_diagnostic_text(*record, "kind");
    if (!kind)
        return std::unexpected(std::move(kind.error()));
    if (*kind != diagnostic_kind_name(DiagnosticKind::SkillReference))
        return std::unexpected("unknown diagnostic kind `" + *kind + "`");
    auto reason_text = required_diagnostic_text(*record, "reason");
    if (!reason_text)
        return std::unexpected(std::move(reason_text.error()));
    std::optional<ReferenceReason> reason;
    for (auto const candidate : REFERENCE_REASONS) {
        // The four names differ, so at most one candidate matches and running on after a match
        // changes nothing.
        if (*reason_text == reference_reason_name(candidate))
            reason = candidate;
    }
    if (!reason)
        return std::unexpected("unknown reference reason `" + *reason_text + "`");
    auto source_path = required_diagnostic_text(*record, "sourcePath");
    if (!source_path)
        return std::unexpected(std::move(source_path.error()));
    auto display_name = optional_diagnostic_text(*record, "displayName");
    if (!display_name)
        return std::unexpected(std::move(display_name.error()));
    auto resource_name = optional_diagnostic_text(*record, "resourceName");
    if (!resource_name)
        return std::unexpected(std::move(resource_name.error()));
    return ReferenceDiagnostic { .kind = DiagnosticKind::SkillReference, .reason = *reason,
        .source_path = std::move(*source_path), .display_name = std::move(*display_name),
        .resource_name = std::move(*resource_name) };
}

Json reference_diagnostic_json(ReferenceDiagnostic const& diagnostic)
{
    Json object { { "kind", diagnostic_kind_name(diagnostic.kind) }, { "reason", reference_reason_name(diagnostic.reason) },
        { "sourcePath", diagnostic.source_path } };
    // An absent name leaves its key out, so a null displayName that was read in does not come back
    // as null.
    if (diagnostic.display_name)
        object["displayName"] = *diagnostic.display_name;
    if (diagnostic.resource_name)
        object["resourceName"] = *diagnostic.resource_name;
    return object;
}

bool safe_label(std::string_view text)
{
    // White space at the ends refuses the name instead of being cut off, so " guide" fails. The
    // dot names need their own test because the label scan accepts dots; an empty text is left to
    // that scan.
    if (string_utils::trim_white_space(text) != text || text == "." || text == "..")
        return false;
    return skill_label_acceptable(text, SkillLabelRule::Reference);
}

std::optional<std::string> public_error(std::string_view code, Json const& details)
{
    if (code != SKILL_RESOURCES_INVALID)
        return std::nullopt;
    auto const diagnostic = read_reference_diagnostic(details);
    // The path must match exactly: "docs/SKILL.md" or "skill.md" yields nothing, even in a
    // well-formed diagnostic.
    if (!diagnostic || diagnostic->source_path != REFERENCED_SOURCE)
        return std::nullopt;
    // A name that fails withdraws the whole error; it is not published with the name left out.
    if (diagnostic->display_name && !safe_label(*diagnostic->display_name))
        return std::nullopt;
    if (diagnostic->resource_name && !safe_label(*diagnostic->resource_name))
        return std::nullopt;
    Json const error { { "code", SKILL_RESOURCES_INVALID }, { "details", reference_diagnostic_json(*diagnostic) } };
    return error.dump();
}

bool is_reference_error(std::string_view error)
{
    if (error.size() > MAX_REFERENCE_ERROR_BYTES)
        return false;
    auto const value = strict_json::parse(error, MAX_PACKAGE_JSON_DEPTH);
    if (!value || !value->is_object())
        return false;
    auto const code = value->find("code");
    if (code == value->end() || !code->is_string())
        return false;
    auto const details = value->find("details");
    // Missing details become null, which read_reference_diagnostic refuses as not an object. The
    // text made anew is not compared with the input, so spacing and key order do not matter.
    return public_error(code->get<std::string>(), details == value->end() ? Json(nullptr) : *details).has_value();
}

} // namespace template_package_broker::skills::skill_reference
