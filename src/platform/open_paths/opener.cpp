// The opener: web addresses and absolute paths handed to the desktop's default handlers through GIO.
#include "platform/open_paths/commands.h"

#include "platform/open_paths/gio_error.h"
#include "platform/open_paths/marked_launch.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <gio/gio.h>

#include <vector>

namespace open_paths {

static bool is_scheme_character(char c)
{
    return ascii::is_alnum(c) || c == '+' || c == '-'
        || c == '.';
}

bool is_web_address(std::string_view target)
{
    auto const colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto const scheme = target.substr(0, colon);
    bool const letter_first = ascii::is_alpha(scheme[0]);
    if (!letter_first)
        return false;
    for (char c : scheme)
        if (!is_scheme_character(c))
            return false;
    return target.substr(colon + 1).starts_with("//");
}

// Splits the trimmed text at each "/" and keeps the components on a stack: "/a/./b//../c/" pushes
// a and b, drops b at "..", pushes c and gives "/a/c".
std::expected<std::string, std::string> normalize_shell_path(std::string_view path)
{
    std::string_view const trimmed = string_utils::trim_white_space(path);
    if (trimmed.empty())
        return std::unexpected(std::string("path is required"));
    if (!trimmed.starts_with('/'))
        return std::unexpected("cannot open a relative path in the shell; expected an absolute path: "
                               + std::string(trimmed));
    // Lexically only: the path need not exist, and symbolic links are the handler's business.
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < trimmed.size()) {
        std::size_t const slash = trimmed.find('/', at);
        std::size_t const end = slash == std::string_view::npos ? trimmed.size() : slash;
        std::string_view const part = trimmed.substr(at, end - at);
        // After the last component, end is the size, so at becomes size + 1 and the loop stops.
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // At the root there is nothing to remove, so "/../a" gives "/a".
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Inputs such as "/." and "/a/.." leave no component; the loop below would turn them into an
    // empty string.
    if (parts.empty())
        return std::string("/");
    std::string normalised;
    for (auto part : parts) {
        normalised += '/';
        normalised += part;
    }
    return normalised;
}

std::expected<std::string, std::string> path_file_uri(std::string const& path)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri)
        return std::unexpected(take_gio_message(error));
    std::string text(uri);
    g_free(uri);
    return text;
}

[[nodiscard]] static std::expected<void, std::string> launch_default_for_uri(std::string const& uri)
{
    GError* error = nullptr;
    GAppLaunchContext* context = marked_launch_context();
    gboolean const launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    after_marked_launch();
    if (!launched)
        return std::unexpected("failed to open path via GIO: " + take_gio_message(error));
    return {};
}

std::expected<void, std::string> open_external_path_windows(std::string_view target)
{
    std::string_view const trimmed = string_utils::trim_white_space(target);
    if (is_web_address(trimmed))
        return launch_default_for_uri(std::string(trimmed));
    auto path = normalize_shell_path(trimmed);
    if (!path)
        return std::unexpected(std::move(path.error()));
    return open_normalised_path(*path);
}

std::expected<void, std::string> open_normalised_path(std::string const& path)
{
    auto uri = path_file_uri(path);
    // Only the conversion's error gets the prefix here; launch_default_for_uri already puts it on
    // its own.
    if (!uri)
        return std::unexpected("failed to open path via GIO: " + uri.error());
    return launch_default_for_uri(*uri);
}

} // namespace open_paths
