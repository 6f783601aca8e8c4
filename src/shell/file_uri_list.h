// Local file paths from the file lists that file managers put on the clipboard and into drags: "text/uri-list"
// (one URI a line, "#" lines are comments) and "x-special/gnome-copied-files" (a "copy" or "cut" line, then one
// URI a line). Both come from whichever program owns the clipboard, so nothing in them is trusted: only file URIs
// of this machine count, and a URI whose path would not name one local file is left out. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The local path of a "file:" URI: "file:///p" or "file://localhost/p", percent-decoded. Nothing for another
// scheme or host, a relative path, a raw control byte, a broken or NUL escape, or a path that is not UTF-8.
[[nodiscard]] std::optional<std::string> file_uri_path(std::string_view uri);

// A list keeps its first paths only: a program can put millions of lines on the clipboard.
inline constexpr std::size_t MAX_LISTED_PATHS = 10'000;

// The first MAX_LISTED_PATHS paths of a "text/uri-list" in their order, lines ending in LF or CRLF; other lines
// are skipped.
[[nodiscard]] std::vector<std::string> uri_list_paths(std::string_view text);

// The paths of an "x-special/gnome-copied-files" list; nothing unless its first line is "copy" or "cut".
[[nodiscard]] std::vector<std::string> gnome_copied_files_paths(std::string_view text);

} // namespace shell
