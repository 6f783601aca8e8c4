// The rules every name inside a template package, and every template folder name, passes: no absolute or escaping
// paths, nothing Windows refuses (its reserved characters and device names, names ending in a dot or a space),
// no two entries a case-insensitive file system would merge, and a bounded folder depth. Names follow these
// Windows rules on every platform, so a package made here unpacks on any machine.
// Pure functions of their arguments, except validate_fixed_template_path, which looks at the file system (links
// are never followed). Any thread; no state, no locks. Errors are the broker's texts (package_errors.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace template_package_broker::package::package_path {

inline constexpr std::uint64_t NO_COMPONENT_LIMIT = std::numeric_limits<std::uint64_t>::max();
// The depth limit of manifests, baselines and relative paths.
inline constexpr std::uint64_t PACKAGE_DEPTH_LIMIT = 16;

// The entry path of a raw name (a ZIP entry's stored bytes, whatever its UTF-8 flag says): valid UTF-8, no "\",
// NUL, ":<>\"|?*" or control character, not starting with "/", trailing "/" removed, at most `max_components`
// components, none empty, ".", "..", ending in "." or " ", or a Windows device name; then put in NFC.
// "template.package.path_invalid" at the first rule broken.
[[nodiscard]] std::expected<std::string, std::string> normalize_entry_path(
    std::string_view raw, std::uint64_t max_components = NO_COMPONENT_LIMIT);

// The entry path, with its depth (components, two fewer below "dependencies/dep_skill_<name>/") at most `limit`;
// beyond it "template.package.path_depth_exceeded:" + {"actual","limit","path","skill"} as compact JSON.
[[nodiscard]] std::expected<std::string, std::string> normalize_package_path(std::string_view raw, std::uint64_t limit);

// The package path of `path` below `root` (whole components compared), with the depth limit of 16.
[[nodiscard]] std::expected<std::string, std::string> relative_package_path(
    std::filesystem::path const& root, std::filesystem::path const& path);

// The package path of `folder` below `root`: empty for the root itself, else relative_package_path's answer.
[[nodiscard]] std::expected<std::string, std::string> folder_package_path(
    std::filesystem::path const& root, std::filesystem::path const& folder);

// The package path of `name`, an entry listed in the folder whose package path is `folder` (empty for the root):
// relative_package_path's answer for the entry's whole path, so a walk that carries its folder's package path down
// never takes the whole paths apart again for each entry.
[[nodiscard]] std::expected<std::string, std::string> child_package_path(std::string const& folder, std::string const& name);

// Equal for two paths that differ only in letter case or Unicode composition: NFC, then each code point's full
// lower-case mapping on its own.
[[nodiscard]] std::string collision_key(std::string_view path);

// Whether a path relative to a template folder is portable content: "attachments" or "dependencies" and anything
// below them, or exactly "TEMPLATE.md", "WORKFLOW.md", "manifest.json" or "template-dependencies.json".
[[nodiscard]] bool is_portable_template_entry(std::filesystem::path const& relative);

// A template folder name: 1 to 255 bytes of ASCII letters, digits, "-", "_" and CJK ideographs U+4E00 to U+9FFF,
// and no Windows device name.
[[nodiscard]] bool valid_template_directory_id(std::string_view id);

// A template folder name derived from a free title (NFKC, lower case, separators become single "-", at most 96
// bytes); "template" when nothing is left, "template-" in front of a device name. Always valid.
[[nodiscard]] std::string sanitize_template_id(std::string_view title);

// Succeeds when `candidate` is the template folder joined with one of `allowed_names`, the folder is missing or a
// real folder ("template.package.install_conflict" otherwise), and the candidate is not a folder or a link
// ("template.package.path_invalid" for those and for any other candidate).
[[nodiscard]] std::expected<void, std::string> validate_fixed_template_path(std::filesystem::path const& template_dir,
    std::filesystem::path const& candidate, std::span<std::string_view const> allowed_names);

} // namespace template_package_broker::package::package_path
