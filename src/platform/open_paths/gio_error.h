// Private to open_paths: the text of a GLib error, which it frees.
#pragma once

#include <glib.h>

#include <expected>
#include <string>

namespace open_paths {

inline std::string take_gio_message(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// The file URI of an absolute path, as GLib encodes it; the error is GLib's text.
[[nodiscard]] std::expected<std::string, std::string> path_file_uri(std::string const& path);

// The opener for a path that is already normalised. NB: It must not be normalised twice: trimming again would
// drop white space that ended a component before its trailing "/" went.
[[nodiscard]] std::expected<void, std::string> open_normalised_path(std::string const& path);

} // namespace open_paths
