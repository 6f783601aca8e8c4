// The notification-area icon on the session bus: a StatusNotifierItem with its menu exported over the
// com.canonical.dbusmenu protocol. The item owns the bus name "org.kde.StatusNotifierItem-{pid}-{n}" and
// registers it with org.kde.StatusNotifierWatcher whenever a watcher is on the bus; without one it keeps
// working over D-Bus and the icon shows as soon as a host appears.
// Home thread: the thread that creates it, whose thread-default main context then runs every handler; all
// methods must be called there.
#pragma once

#include "shell/tray/tray_image.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace windows_tray {

struct TrayMenuEntry {
    std::string id;    // the item's name for the handler ("toggle_visibility", "quit")
    std::string label; // shown as is: no mnemonic, no accelerator
};

struct StatusNotifierHandlers {
    // A left click on the icon (the host's Activate).
    std::function<void()> on_activate;
    // A menu entry was chosen; given the entry's id.
    std::function<void(std::string_view id)> on_menu_entry;
};

struct StatusNotifierOptions {
    std::string item_id = "kelvo";
    // Empty: the session bus. Tests pass the address of a private bus.
    std::string bus_address = {};
};

class StatusNotifierItem {
public:
    // Connects to the bus, exports the item and its menu and claims the bus name. The menu's entries are
    // fixed from here on; only their labels change. An image is optional: without one the icon has no
    // picture. Errors: no bus, or the name or an object path cannot be claimed.
    [[nodiscard]] static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(
        std::vector<TrayMenuEntry> menu, std::optional<TrayImage> image, StatusNotifierHandlers handlers,
        StatusNotifierOptions const& options = {});

    // Withdraws the item from the bus, which removes the icon.
    virtual ~StatusNotifierItem() = default;

    // Changes an entry's label and tells the host. Error: no entry with that id.
    [[nodiscard]] virtual std::expected<void, std::string> set_entry_label(std::string_view id, std::string label) = 0;
    // Replaces the picture (none: no picture) and tells the host.
    virtual void set_image(std::optional<TrayImage> image) = 0;
    // Sets the tooltip's title (empty: no tooltip) and tells the host.
    virtual void set_tooltip(std::string title) = 0;

    [[nodiscard]] virtual std::string const& bus_name() const = 0;
    // Whether a watcher accepted the registration, so a host can show the icon.
    [[nodiscard]] virtual bool is_registered_with_watcher() const = 0;

protected:
    StatusNotifierItem() = default;
};

} // namespace windows_tray
