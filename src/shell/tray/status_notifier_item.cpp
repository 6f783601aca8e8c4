/*
 * Puts a tray icon on the session bus and answers the host's calls for it.
 * StatusNotifierItem::create opens a connection for this item alone, and start then exports the
 * menu, exports the item, claims the bus name and watches for the watcher, in that order, so the
 * objects can be read before the name is announced. Each appearance of the watcher leads to a new
 * registration. A new picture or tooltip is stored and signalled without its data, and the host
 * reads it back through get_property. The GLib callbacks receive a bare item pointer, so the
 * destructor has to stop them before the item goes.
 */
#include "shell/tray/status_notifier_item.h"

#include "logging/log_writer.h"
#include "shell/tray/dbus_menu.h"
#include "shell/tray/gerror_message.h"
#include "support/str_cat.h"

#include <gio/gio.h>

#include <atomic>
#include <unistd.h>

namespace windows_tray {

namespace {

constexpr char const* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// The watcher is given only the bus name, so hosts look for the item at this conventional path.
constexpr char const* ITEM_PATH = "/StatusNotifierItem";
// Used both for the export and for the Menu property; the two must agree or the host finds no
// menu.
constexpr char const* MENU_PATH = "/MenuBar";
constexpr char const* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr char const* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr char const* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr std::uint32_t REQUEST_NAME_PRIMARY_OWNER = 1;
constexpr std::uint32_t REQUEST_NAME_DO_NOT_QUEUE = 4;

// GDBus checks incoming calls against this description before the callbacks see them. A property
// added here also needs a branch in get_property that returns exactly the declared type.
constexpr char const* ITEM_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)XML";

// Tells several items of one process apart on the bus.
unsigned next_instance_number()
{
    // fetch_add returns the value before the increment, so the first item gets 1 and the second 2;
    // a number is not reused after its item is destroyed.
    static std::atomic<unsigned> s_next{1};
    return s_next.fetch_add(1);
}

// With no children to infer it from, the element type has to be given explicitly.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Builds the IconPixmap value: an array with one picture, or an empty one when there is no image
// or its buffer does not match its size. The result is a floating reference, which the caller or
// the enclosing variant takes over.
GVariant* pixmaps_of(std::optional<TrayImage> const& image)
{
    if (!image)
        return empty_pixmaps();
    auto const argb = argb32_network_order(*image);
    if (argb.empty())
        return empty_pixmaps();
    // The bytes are copied into the variant, so argb may go out of scope; the final 1 is the
    // element size. The "@ay" below then inserts this variant as it is.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<std::int32_t>(image->width),
                                     static_cast<std::int32_t>(image->height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

class GdbusStatusNotifierItem final : public StatusNotifierItem {
public:
    // Takes over the caller's reference to the connection. Nothing reaches the bus until start
    // runs.
    GdbusStatusNotifierItem(GDBusConnection* connection, std::string item_id, std::optional<TrayImage> image,
                            StatusNotifierHandlers handlers)
        : m_connection(connection), m_item_id(std::move(item_id)), m_image(std::move(image)),
          m_handlers(std::move(handlers)), m_cancellable(g_cancellable_new())
    {
    }

    // Also runs when start fails halfway, so the watch and the registration are undone only if
    // their ids are not 0.
    ~GdbusStatusNotifierItem() override
    {
        // A registration call still under way now ends as cancelled, which registration_done
        // recognises without using the item.
        g_cancellable_cancel(m_cancellable);
        if (m_watch != 0)
            g_bus_unwatch_name(m_watch);
        if (m_registration != 0)
            g_dbus_connection_unregister_object(m_connection, m_registration);
        // Member destructors run only after this body, when the connection has already been
        // released; the menu is on that same connection and so has to go first.
        m_menu.reset();
        // Replies already queued (the one to the Quit click among them) go out before the connection closes.
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
        // Closing the private connection gives the bus name up, which takes the icon off every host.
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        g_object_unref(m_cancellable);
    }

    // Runs once, from create. On an error the steps already done stay in place until the
    // destructor undoes them.
    std::expected<void, std::string> start(std::vector<TrayMenuEntry> menu)
    {
        // Safe: the menu is owned by this item and reset in the destructor before anything else goes.
        auto exported = DbusMenu::export_on(m_connection, MENU_PATH, std::move(menu),
                                            [this](std::string_view id) {
                                                // Calling an empty std::function would throw, here
                                                // from inside a GLib callback, so an unset handler
                                                // is skipped.
                                                if (m_handlers.on_menu_entry)
                                                    m_handlers.on_menu_entry(id);
                                            });
        if (!exported)
            return std::unexpected(exported.error());
        m_menu = std::move(*exported);
        if (auto exported_item = export_item(); !exported_item)
            return exported_item;
        if (auto owned = own_name(); !owned)
            return owned;
        // Safe: unwatched in the destructor, after which no callback runs.
        m_watch = g_bus_watch_name_on_connection(m_connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &GdbusStatusNotifierItem::watcher_appeared,
                                                 &GdbusStatusNotifierItem::watcher_vanished, this, nullptr);
        return {};
    }

    std::expected<void, std::string> set_entry_label(std::string_view id, std::string label) override
    {
        // start sets m_menu before create hands the item out, so callers do not meet a null menu
        // here.
        return m_menu->set_label(id, std::move(label));
    }

    void set_image(std::optional<TrayImage> image) override
    {
        m_image = std::move(image);
        emit("NewIcon");
    }

    void set_tooltip(std::string title) override
    {
        m_tooltip = std::move(title);
        emit("NewToolTip");
    }

    std::string const& bus_name() const override { return m_bus_name; }
    bool is_registered_with_watcher() const override { return m_registered; }

private:
    // Sends a signal without arguments to everyone on the bus, as the null destination means a
    // broadcast. NewStatus declares an argument and therefore cannot be sent this way.
    void emit(char const* signal)
    {
        // A failure only means the connection is gone; hosts read the properties again when they return.
        g_dbus_connection_emit_signal(m_connection, nullptr, ITEM_PATH, ITEM_INTERFACE, signal, nullptr, nullptr);
    }

    std::expected<void, std::string> export_item()
    {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
        if (!node)
            return std::unexpected(str_cat("tray item interface description: ", take_message(error)));
        // There is no setter because the description declares all properties as read-only.
        static GDBusInterfaceVTable const VTABLE = {
            .method_call = &GdbusStatusNotifierItem::method_call,
            .get_property = &GdbusStatusNotifierItem::get_property,
            .set_property = nullptr,
            .padding = {},
        };
        m_registration = g_dbus_connection_register_object(m_connection, ITEM_PATH, node->interfaces[0], &VTABLE,
                                                           this, nullptr, &error);
        // The registration keeps its own reference to the interface description, so the parsed
        // node can be released whether or not the export succeeded.
        g_dbus_node_info_unref(node);
        if (m_registration == 0)
            return std::unexpected(str_cat("cannot export the tray item: ", take_message(error)));
        return {};
    }

    // Claims a name such as "org.kde.StatusNotifierItem-4242-1" for process 4242 and its first
    // item. The call blocks the home thread until the bus answers or the default timeout passes.
    std::expected<void, std::string> own_name()
    {
        m_bus_name = str_cat("org.kde.StatusNotifierItem-", ::getpid(), "-", next_instance_number());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", m_bus_name.c_str(), REQUEST_NAME_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            return std::unexpected(str_cat("cannot claim the bus name ", m_bus_name, ": ", take_message(error)));
        std::uint32_t result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // A successful call is not yet ownership: the bus reports a name held by someone else as
        // an ordinary reply with another code. Not queueing keeps the item from waiting for a name
        // it may never get.
        if (result != REQUEST_NAME_PRIMARY_OWNER)
            return std::unexpected(str_cat("the bus name ", m_bus_name, " is taken"));
        return {};
    }

    // Runs for a watcher present at the start and for one that starts later, so a restarted
    // watcher learns of the item again. The call is asynchronous and its outcome arrives in
    // registration_done.
    static void watcher_appeared(GDBusConnection* connection, char const*, char const*, gpointer user_data)
    {
        auto& self = *static_cast<GdbusStatusNotifierItem*>(user_data);
        g_dbus_connection_call(connection, WATCHER_NAME, WATCHER_PATH, WATCHER_INTERFACE,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", self.m_bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, self.m_cancellable,
                               &GdbusStatusNotifierItem::registration_done, &self);
    }

    // GLib also calls this soon after the watch begins if there is no watcher, which is how a
    // missing host is noticed at startup.
    static void watcher_vanished(GDBusConnection*, char const*, gpointer user_data)
    {
        auto& self = *static_cast<GdbusStatusNotifierItem*>(user_data);
        bool const was_registered = self.m_registered;
        self.m_registered = false;
        // Logs once per absence. No watcher at startup gives false and false, so it logs; if one
        // then appears, refuses the item and leaves, the values are false and true and it stays
        // quiet. After a successful registration the next loss logs again.
        if (was_registered || !self.m_reported_missing_host) {
            self.m_reported_missing_host = true;
            logging::log_with_level(logging::LogLevel::Info, "desktop-app", "tray.host_unavailable",
                                    "No tray host on the session bus; the tray icon shows once one starts");
        }
    }

    // Safe: a cancelled call (the item is being destroyed) returns before touching the item.
    static void registration_done(GObject* source, GAsyncResult* result, gpointer user_data)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
        }
        auto& self = *static_cast<GdbusStatusNotifierItem*>(user_data);
        // After a refusal m_registered stays false, and the next attempt comes only when the
        // watcher appears anew.
        if (!reply) {
            logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "tray.register_failed",
                                    str_cat("The tray host refused the tray icon: ", take_message(error)));
            return;
        }
        g_variant_unref(reply);
        self.m_registered = true;
        self.m_reported_missing_host = false;
    }

    static void method_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer user_data)
    {
        auto& self = *static_cast<GdbusStatusNotifierItem*>(user_data);
        std::string_view const name = method;
        bool const known = name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu" || name == "Scroll";
        if (!known) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "unknown method %s", method);
            return;
        }
        // The reply goes first so that the host does not wait for the handler. It also uses up the
        // invocation, which must not be touched afterwards.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Only the primary click acts: the menu comes from the host, a middle click or scrolling does nothing.
        if (name == "Activate" && self.m_handlers.on_activate)
            self.m_handlers.on_activate();
    }

    static GVariant* get_property(GDBusConnection*, char const*, char const*, char const*, char const* property,
                                  GError** error, gpointer user_data)
    {
        auto const& self = *static_cast<GdbusStatusNotifierItem*>(user_data);
        std::string_view const name = property;
        if (name == "Category")
            return g_variant_new_string("ApplicationStatus");
        if (name == "Id")
            return g_variant_new_string(self.m_item_id.c_str());
        if (name == "Status")
            return g_variant_new_string("Active");
        if (name == "WindowId")
            return g_variant_new_int32(0);
        if (name == "IconPixmap")
            return pixmaps_of(self.m_image);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return empty_pixmaps();
        // With the icon names empty, hosts are left with the pixel data of IconPixmap.
        if (name == "Title" || name == "IconThemePath" || name == "IconName" || name == "OverlayIconName"
            || name == "AttentionIconName" || name == "AttentionMovieName")
            return g_variant_new_string("");
        // The fields are icon name, pictures, title and text. A tooltip "2 running" gives ("", [],
        // "2 running", "").
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self.m_tooltip.c_str(), "");
        if (name == "ItemIsMenu")
            return g_variant_new_boolean(FALSE); // a left click activates; the menu opens on the context click
        if (name == "Menu")
            return g_variant_new_object_path(MENU_PATH);
        // GDBus expects the error to be set whenever null is returned.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
        return nullptr;
    }

    GDBusConnection* m_connection;
    std::string m_item_id;
    std::optional<TrayImage> m_image;
    StatusNotifierHandlers m_handlers;
    // Shared by the registration calls and cancelled once, in the destructor.
    GCancellable* m_cancellable;
    std::string m_tooltip;
    std::string m_bus_name;
    std::unique_ptr<DbusMenu> m_menu;
    unsigned m_registration = 0;
    unsigned m_watch = 0;
    bool m_registered = false;
    // Set while the current absence of a host has been logged, cleared by a successful
    // registration.
    bool m_reported_missing_host = false;
};

// Opens a new connection instead of using GLib's shared one, because the destructor closes it. The
// caller owns the returned reference.
std::expected<GDBusConnection*, std::string> connect(std::string const& bus_address)
{
    GError* error = nullptr;
    std::string address = bus_address;
    if (address.empty()) {
        gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!session)
            return std::unexpected(str_cat("no session bus: ", take_message(error)));
        address = session;
        g_free(session);
    }
    // The second flag makes GLib introduce itself to the bus, without which the bus would not
    // route messages for this connection.
    auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                         | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (!connection)
        return std::unexpected(str_cat("cannot connect to the session bus: ", take_message(error)));
    // Losing the bus must not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

} // namespace

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    std::vector<TrayMenuEntry> menu, std::optional<TrayImage> image, StatusNotifierHandlers handlers,
    StatusNotifierOptions const& options)
{
    auto connection = connect(options.bus_address);
    if (!connection)
        return std::unexpected(connection.error());
    // From here the item owns the connection, so the early return below also closes it.
    auto item = std::make_unique<GdbusStatusNotifierItem>(*connection, options.item_id, std::move(image),
                                                          std::move(handlers));
    if (auto started = item->start(std::move(menu)); !started)
        return std::unexpected(started.error());
    return item;
}

} // namespace windows_tray
