// An edited template as the interface sends it (an authoring candidate) and the tree the local preparation builds
// from it: the source snapshot's portable content when it is the same instance, the Gateway's "prepared" tree over
// it, and each attachment read from a local file the interface has been granted, checked twice so a file swapped
// between the check and the read is refused. The records are read strictly (no unknown key, object or array form).
// Blocking file work on the caller's task; no lock; nothing is cleaned up on failure (the folder is the caller's).
#pragma once

#include "file_system/held_folder.h"
#include "support/json.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_CANDIDATE_ATTACHMENT_BYTES = 157'286'400;
inline constexpr std::string_view ATTACHMENT_ACCESS_DENIED_CODE = "template.package.attachment_access_denied";

struct TemplateCandidateAttachment {
    std::string path;
    std::string source_path;
    std::optional<std::string> expected_sha256;
};

struct TemplateAuthoringCandidate {
    std::string template_instance_id;
    std::string template_markdown;
    std::optional<std::string> template_filename;
    std::vector<Json> dependencies;
    std::vector<TemplateCandidateAttachment> attachments;
};

// The candidate in object or array form; the JSON reader's kind of text for a missing, duplicate, unexpected or
// mistyped field.
[[nodiscard]] std::expected<TemplateAuthoringCandidate, std::string> read_authoring_candidate(Json const& value);

// Every key, absent optional ones as null.
[[nodiscard]] OrderedJson to_json(TemplateAuthoringCandidate const& candidate);

// A source path to the canonical path of a file the interface may read, or an error text.
using AttachmentAuthorizer = std::function<std::expected<std::string, std::string>(std::string const&)>;

// Builds "candidate" in the held `operation_folder` from its "source-snapshot", "prepared" and the attachments.
[[nodiscard]] std::expected<void, std::string> assemble_candidate_tree(file_system::HeldFolder const& operation_folder,
    TemplateAuthoringCandidate const& candidate, AttachmentAuthorizer const& authorize);

} // namespace template_package_broker
