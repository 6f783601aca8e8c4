// The two path normalisations every renderer access decision starts from, and the component-wise
// containment test between canonical paths. The canonical form of a path is what realpath(3) answers
// for it: absolute, every link resolved, no "." or ".." left. Any thread; touches the file system
// only to resolve paths.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace renderer_fs {

// A normalised path, or the error text answered to the interface unchanged.
using PathResult = std::expected<std::string, std::string>;

// The canonical form of an existing file or folder, or the errno of the failed resolution.
[[nodiscard]] std::expected<std::string, int> canonicalize(std::string const& path);

struct FinalName {
    std::string parent; // as written; "." for a bare relative name
    std::string name;
};

// Splits a path lexically into its parent and final name, ignoring empty and "." components the way
// the interface's paths are written ("a/b/" and "a/b/." both name "b"). None when there is no final
// name: an empty path, a bare root, or a path ending in "..".
std::optional<FinalName> split_final_name(std::string_view path);

// "folder/name", without doubling the separator after the root.
std::string join_path(std::string_view folder, std::string_view name);

// Trims the text, then answers the canonical path: "path is required", "resolve path failed: {}".
[[nodiscard]] PathResult normalize_existing_path(std::string_view path);

// Trims the text; answers the canonical path when it exists (links followed), else the canonical
// parent joined with the final name as written: "path is required", "resolve path parent failed: {}".
[[nodiscard]] PathResult normalize_requested_path(std::string_view path);

// True when `path` equals `root` or lies below it, comparing whole components exactly:
// /a/b/c is within /a/b, /a/bc is not. Both sides are expected in canonical form.
bool path_within(std::string_view root, std::string_view path);

} // namespace renderer_fs
