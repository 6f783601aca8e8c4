// The desktop notification service (org.freedesktop.Notifications) on a private session-bus connection of our
// own. Calls wait for their reply up to a limit; any thread may make them, the connection is thread-safe.
// Signals are subscribed by the activation server on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _GDBusConnection;

namespace notifications {

inline constexpr char const* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
inline constexpr char const* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

// A failed bus call: the message without the remote-error prefix, and the D-Bus error name when the peer
// answered with one.
struct BusError {
    std::string message {};
    std::string name {};

    // "message (org.freedesktop.DBus.Error.Name)", or the message alone without a name.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool is_missing_service() const;
};

struct NotifyRequest {
    std::string app_name {};
    std::uint32_t replaces_id = 0;
    std::string app_icon {};
    std::string summary {};
    std::string body {};
    std::string desktop_entry {};
    std::string image_path {};
    std::string tag {};
    std::string group {};
};

inline constexpr std::chrono::milliseconds BUS_CALL_LIMIT { 5'000 };

class NotificationBus {
public:
    // Connects to the session bus. Errors: the bus address or the connection failed.
    [[nodiscard]] static std::expected<std::shared_ptr<NotificationBus>, BusError> connect();
    ~NotificationBus();
    NotificationBus(NotificationBus const&) = delete;
    NotificationBus& operator=(NotificationBus const&) = delete;

    [[nodiscard]] std::expected<std::vector<std::string>, BusError> get_capabilities(
        std::chrono::milliseconds limit = BUS_CALL_LIMIT);
    [[nodiscard]] std::expected<void, BusError> get_server_information(std::chrono::milliseconds limit = BUS_CALL_LIMIT);
    [[nodiscard]] std::expected<std::uint32_t, BusError> notify(NotifyRequest const& request,
                                                                std::chrono::milliseconds limit = BUS_CALL_LIMIT);
    [[nodiscard]] std::expected<void, BusError> close_notification(std::uint32_t id,
                                                                   std::chrono::milliseconds limit = BUS_CALL_LIMIT);
    // The server's "Inhibited" property; nothing when it has none.
    [[nodiscard]] std::optional<bool> inhibited(std::chrono::milliseconds limit = BUS_CALL_LIMIT);
    // The unique name that owns org.freedesktop.Notifications now, or nothing.
    [[nodiscard]] std::optional<std::string> notifications_owner(std::chrono::milliseconds limit = BUS_CALL_LIMIT);

    // The capabilities the server listed when the activation server started; empty before.
    void remember_capabilities(std::vector<std::string> capabilities);
    [[nodiscard]] bool has_capability(std::string_view name) const;

    [[nodiscard]] _GDBusConnection* connection() const { return m_connection; }

private:
    explicit NotificationBus(_GDBusConnection* connection) : m_connection(connection) {}

    _GDBusConnection* m_connection;
    // Written once by the server thread before it reports ready, read afterwards.
    std::vector<std::string> m_capabilities;
};

} // namespace notifications
