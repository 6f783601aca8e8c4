/*
 * Turns typed requests into blocking D-Bus calls on the notification service and turns the replies
 * back into C++ values. connect() must succeed first and hands out the shared object that owns the
 * connection. Its methods build their parameters, pass through call(), which applies the time
 * limit and converts a GError into a BusError, then unpack the reply and drop it. The capability
 * list is the one piece of state kept besides the connection: it is stored from outside and
 * searched locally, without a bus call.
 */
#include "platform/notifications/notification_bus.h"

#include <gio/gio.h>

#include <algorithm>

namespace notifications {

static constexpr char const* NOTIFICATIONS_INTERFACE = "org.freedesktop.Notifications";

std::string BusError::text() const
{
    // Failures raised locally, such as a timeout, carry no D-Bus name, so the brackets are left
    // out.
    if (name.empty())
        return message;
    return message + " (" + name + ")";
}

bool BusError::is_missing_service() const
{
    // The bus daemon gives the first name for a call to a name that nobody owns and no service
    // file can start, and the second for GetNameOwner on an unowned name. A timeout or a refusal
    // by a running server is neither.
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Takes the error over and frees it.
static BusError bus_error_from(GError* error)
{
    BusError result;
    if (!error)
        return BusError { .message = "unknown D-Bus failure", .name = {} };
    // The name must be read before the strip below, because for an error GLib has no code for it
    // exists only as a prefix of the message. "GDBus.Error:org.example.Failed: no room" becomes
    // the name "org.example.Failed" and the message "no room". The returned string is a copy that
    // has to be freed.
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        result.name = remote;
        g_free(remote);
        g_dbus_error_strip_remote_error(error);
    }
    result.message = error->message;
    g_error_free(error);
    return result;
}

static int timeout_ms(std::chrono::milliseconds limit)
{
    // GDBus takes an int and reads -1 as its own default timeout, so zero and negative limits
    // become 1 ms and oversized ones G_MAXINT.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, G_MAXINT));
}

// The reply of one method of the notification service, or its error.
static std::expected<GVariant*, BusError> call(GDBusConnection* connection, char const* method, GVariant* parameters,
                                               GVariantType const* reply_type, std::chrono::milliseconds limit,
                                               char const* destination = NOTIFICATIONS_NAME,
                                               char const* path = NOTIFICATIONS_PATH,
                                               char const* interface = NOTIFICATIONS_INTERFACE)
{
    GError* error = nullptr;
    // Floating parameters are consumed by the call, even when it fails, so callers never free
    // them. A reply of another type than reply_type comes back as an error, which is why callers
    // can unpack without checking. The reply belongs to the caller, who must unref it.
    GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                  reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms(limit), nullptr, &error);
    if (!reply)
        return std::unexpected(bus_error_from(error));
    return reply;
}

std::expected<std::shared_ptr<NotificationBus>, BusError> NotificationBus::connect()
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address)
        return std::unexpected(bus_error_from(error));
    // The second flag makes GIO register with the bus daemon as part of connecting; without it the
    // connection would have no unique name and could not call services by name.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                   | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (!connection)
        return std::unexpected(bus_error_from(error));
    // NB: A private connection would otherwise end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // The constructor is private, which std::make_shared could not reach. The new object takes
    // over the connection reference.
    return std::shared_ptr<NotificationBus>(new NotificationBus(connection));
}

NotificationBus::~NotificationBus()
{
    // Closing explicitly ends the connection even if something else still holds a reference to the
    // GObject; the unref alone would then leave it open.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

std::expected<std::vector<std::string>, BusError> NotificationBus::get_capabilities(std::chrono::milliseconds limit)
{
    auto reply = call(m_connection, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), limit);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    std::vector<std::string> capabilities;
    GVariantIter* iter = nullptr;
    g_variant_get(*reply, "(as)", &iter);
    gchar const* capability = nullptr;
    // "&s" lends a pointer into the reply's data instead of allocating, so each string is copied
    // into the vector before the reply is released.
    while (g_variant_iter_next(iter, "&s", &capability))
        capabilities.emplace_back(capability);
    g_variant_iter_free(iter);
    g_variant_unref(*reply);
    return capabilities;
}

std::expected<void, BusError> NotificationBus::get_server_information(std::chrono::milliseconds limit)
{
    auto reply = call(m_connection, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), limit);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    // The four strings are dropped: the call tells the caller just that a server answered in the
    // expected shape.
    g_variant_unref(*reply);
    return {};
}

std::expected<std::uint32_t, BusError> NotificationBus::notify(NotifyRequest const& request,
                                                               std::chrono::milliseconds limit)
{
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label pairs, so both strings must stay together and in
    // this order. "default" is the key for a click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.desktop_entry.c_str()));
    // An empty path leaves the hint out altogether, so the server isn't handed an image reference
    // that names nothing.
    if (!request.image_path.empty())
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(request.image_path.c_str()));
    g_variant_builder_add(&hints, "{sv}", "x-kelvo-tag", g_variant_new_string(request.tag.c_str()));
    g_variant_builder_add(&hints, "{sv}", "x-kelvo-group", g_variant_new_string(request.group.c_str()));
    // g_variant_new consumes both builders, so neither is cleared afterwards. The final -1 leaves
    // the expiry time to the server, and a replaces_id of 0 asks for a new notification.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), request.replaces_id,
                                         request.app_icon.c_str(), request.summary.c_str(), request.body.c_str(),
                                         &actions, &hints, -1);
    auto reply = call(m_connection, "Notify", parameters, G_VARIANT_TYPE("(u)"), limit);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    guint32 id = 0;
    g_variant_get(*reply, "(u)", &id);
    g_variant_unref(*reply);
    return id;
}

std::expected<void, BusError> NotificationBus::close_notification(std::uint32_t id, std::chrono::milliseconds limit)
{
    // No reply type is given, so the content of the reply is not checked.
    auto reply = call(m_connection, "CloseNotification", g_variant_new("(u)", id), nullptr, limit);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    g_variant_unref(*reply);
    return {};
}

std::optional<bool> NotificationBus::inhibited(std::chrono::milliseconds limit)
{
    // Properties are read through the standard Properties interface on the same object, hence the
    // overridden last argument.
    auto reply = call(m_connection, "Get", g_variant_new("(ss)", NOTIFICATIONS_INTERFACE, "Inhibited"),
                      G_VARIANT_TYPE("(v)"), limit, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH,
                      "org.freedesktop.DBus.Properties");
    // Every failure ends here, a timeout as well as an absent property, so an empty result means
    // "not known" rather than "not inhibited".
    if (!reply)
        return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    std::optional<bool> result;
    // The variant may hold any type; reading a non-boolean as a boolean would be a GLib usage
    // error, so such a value counts as no answer.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        result = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(*reply);
    return result;
}

std::optional<std::string> NotificationBus::notifications_owner(std::chrono::milliseconds limit)
{
    // The question goes to the bus daemon, not to the notification service, so asking does not
    // start a service that isn't running.
    auto reply = call(m_connection, "GetNameOwner", g_variant_new("(s)", NOTIFICATIONS_NAME), G_VARIANT_TYPE("(s)"),
                      limit, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");
    if (!reply)
        return std::nullopt;
    gchar const* owner = nullptr;
    g_variant_get(*reply, "(&s)", &owner);
    std::string result(owner);
    g_variant_unref(*reply);
    return result;
}

void NotificationBus::remember_capabilities(std::vector<std::string> capabilities)
{
    // Replaces the whole list without a lock, so it has to be finished before another thread calls
    // has_capability().
    m_capabilities = std::move(capabilities);
}

bool NotificationBus::has_capability(std::string_view name) const
{
    // An exact, case-sensitive match; before the list is stored every name gives false.
    return std::find(m_capabilities.begin(), m_capabilities.end(), name) != m_capabilities.end();
}

} // namespace notifications
