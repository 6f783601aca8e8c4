// The tray's menu as a com.canonical.dbusmenu object: a flat list of enabled entries under the root item 0,
// entry n having the item id n. Private to the tray. Home thread: the one that exports it (see
// status_notifier_item.h); the click handler runs there, after the host's call has been answered.
#pragma once

#include "shell/tray/status_notifier_item.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace windows_tray {

class DbusMenu {
public:
    using ClickHandler = std::function<void(std::string_view entry_id)>;

    [[nodiscard]] static std::expected<std::unique_ptr<DbusMenu>, std::string> export_on(
        GDBusConnection* connection, std::string object_path, std::vector<TrayMenuEntry> entries, ClickHandler on_click);
    ~DbusMenu();

    DbusMenu(DbusMenu const&) = delete;
    DbusMenu& operator=(DbusMenu const&) = delete;

    [[nodiscard]] std::expected<void, std::string> set_label(std::string_view entry_id, std::string label);

    // Used by the D-Bus callbacks of the implementation.
    struct Callbacks;

private:
    DbusMenu() = default;

    GDBusConnection* m_connection = nullptr;
    std::string m_path;
    std::vector<TrayMenuEntry> m_entries;
    ClickHandler m_on_click;
    std::uint32_t m_revision = 1;
    unsigned m_registration = 0;
};

} // namespace windows_tray
