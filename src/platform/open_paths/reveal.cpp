// Revealing a file: the file manager shows it selected in its folder (org.freedesktop.FileManager1), or, when no
// file manager answers, the folder is opened with its default handler.
#include "platform/open_paths/commands.h"

#include "logging/stderr_line.h"
#include "platform/open_paths/gio_error.h"
#include "support/str_cat.h"

#include <gio/gio.h>

#include <filesystem>
#include <system_error>

namespace open_paths {

[[nodiscard]] static std::expected<void, std::string> show_items(std::string const& uri,
                                                                 std::chrono::milliseconds timeout)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return std::unexpected(take_gio_message(error));
    char const* uris[] = { uri.c_str(), nullptr };
    // NB: The file manager may be started by the bus for this call, so the call keeps the bus's auto-start.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout.count()), nullptr, &error);
    g_object_unref(bus);
    if (!reply)
        return std::unexpected(take_gio_message(error));
    g_variant_unref(reply);
    return {};
}

std::expected<void, std::string> reveal_path(std::string_view path, RevealOptions const& options)
{
    auto normalised = normalize_shell_path(path);
    if (!normalised)
        return std::unexpected(std::move(normalised.error()));
    std::error_code ignored;
    auto const status = std::filesystem::status(*normalised, ignored);
    if (!std::filesystem::exists(status))
        return std::unexpected("path does not exist: " + *normalised);
    if (std::filesystem::is_directory(status))
        return open_normalised_path(*normalised);

    auto uri = path_file_uri(*normalised);
    std::expected<void, std::string> shown = uri ? show_items(*uri, options.call_timeout)
                                                 : std::expected<void, std::string>(std::unexpect, uri.error());
    if (shown)
        return {};
    // Without a file manager on the bus, the folder still comes up, only without the selection.
    std::string const parent = std::filesystem::path(*normalised).parent_path().string();
    if (open_normalised_path(parent))
        return {};
    std::string const failure = "FileManager1.ShowItems failed for '" + *normalised + "': " + shown.error();
    logging::write_stderr_line(str_cat("[open_paths] reveal failed: ", failure));
    return std::unexpected(failure);
}

} // namespace open_paths
