// Test helper: a panel's view of the program's tray icon on the session bus. It calls the item the way a panel
// does: Activate for a left click, the menu's GetLayout for the entries and Event "clicked" for a choice.
#pragma once

#include "shell/support/dbus_menu_labels.h"

#include <gio/gio.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace shell_test {

class TrayClient {
public:
    // The first icon of the process `pid`.
    explicit TrayClient(pid_t pid) : m_name("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1")
    {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    ~TrayClient()
    {
        if (m_bus)
            g_object_unref(m_bus);
    }
    TrayClient(TrayClient const&) = delete;
    TrayClient& operator=(TrayClient const&) = delete;

    [[nodiscard]] bool connected() const { return m_bus != nullptr; }

    [[nodiscard]] bool icon_on_bus()
    {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", m_name.c_str()));
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    // The menu's entry labels; the D-Bus error as the only entry when the call fails.
    std::vector<std::string> labels()
    {
        GVariant* reply = layout();
        if (!reply)
            return { m_last_error };
        auto labels = menu_labels(reply);
        g_variant_unref(reply);
        return labels;
    }

    bool activate()
    {
        return done(call(m_name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 10, 10)));
    }

    bool click(std::string const& label)
    {
        GVariant* reply = layout();
        if (!reply)
            return false;
        std::int32_t id = menu_entry_id(reply, label);
        g_variant_unref(reply);
        if (id < 0)
            return false;
        return done(call(m_name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
    }

    [[nodiscard]] std::string const& last_error() const { return m_last_error; }

private:
    GVariant* layout()
    {
        return call(m_name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    }

    GVariant* call(char const* destination, char const* path, char const* interface, char const* method,
                   GVariant* parameters)
    {
        if (!m_bus) {
            g_variant_unref(g_variant_ref_sink(parameters));
            m_last_error = "no session bus";
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, destination, path, interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (error) {
            m_last_error = error->message;
            g_error_free(error);
        }
        return reply;
    }

    static bool done(GVariant* reply)
    {
        if (!reply)
            return false;
        g_variant_unref(reply);
        return true;
    }

    std::string m_name;
    GDBusConnection* m_bus = nullptr;
    std::string m_last_error;
};

} // namespace shell_test
