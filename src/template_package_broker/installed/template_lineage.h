// The front matter of a template's TEMPLATE.md and WORKFLOW.md as portable copies see it: where the author's list
// of retired attachments sits (`local_retired_attachment_paths`), the set of paths that list names, and the
// stripper that removes marketplace and enterprise lineage from a copy. All of them work line by line and keep
// every line they do not change byte for byte. Pure functions of their text, except retired_attachment_set, which
// reads the two files of a folder (links refused, never followed). Any thread; no state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view RETIRED_ATTACHMENTS_KEY = "local_retired_attachment_paths";

// Zero-based line numbers: the key's line and the end, exclusive.
struct FrontMatterLineRange {
    std::size_t first = 0;
    std::size_t end = 0;

    bool operator==(FrontMatterLineRange const&) const = default;
};

// The ranges of every top-level `local_retired_attachment_paths` key between an opening "---" line and the first
// later "---" line (one leading UTF-8 byte-order mark skipped; "\r" before a line feed dropped). A range runs from
// the key's line up to the first following line that is not blank, not a comment and not indented, or the closing
// line. Empty without a closed front matter.
[[nodiscard]] std::vector<FrontMatterLineRange> retirement_frontmatter_fields(std::string_view markdown);

// Attachment package paths (below "attachments/", in NFC) that the author has retired.
using RetiredAttachmentSet = std::set<std::string, std::less<>>;

// The retired paths of one text's front matter. "template.package.manifest_invalid" when the key occurs twice or
// its value is neither an inline JSON array of strings nor a block list of items; "template.package.path_invalid"
// for a path outside "attachments/", with "\", a control character, an empty, "." or ".." component, or more
// than 16 components.
[[nodiscard]] std::expected<RetiredAttachmentSet, std::string> retired_attachment_paths(std::string_view markdown);

// The union of the retired paths of the folder's TEMPLATE.md and WORKFLOW.md; a missing file adds nothing.
// "template.package.stage_failed" for a file that cannot be read as UTF-8 text (a folder included),
// "template.package.symlink_forbidden" for a link, and the errors of retired_attachment_paths.
[[nodiscard]] std::expected<RetiredAttachmentSet, std::string> retired_attachment_set(
    std::filesystem::path const& template_dir);

// The text without leading U+FEFF characters and, inside a front matter opened by "---" on the first line, without
// the lineage keys (version, publisher, changelog, publish and catalog stamps, enterprise_* and enterpriseX...)
// with their blocks, without the retired attachment list, and with the asset and digest fields of the top-level
// `attachments` items turned into null. Never fails.
[[nodiscard]] std::string strip_template_lineage(std::string_view markdown);

} // namespace template_package_broker
