// The activation server: one thread "task-toast-com" with a GLib main context of its own that holds a private
// session-bus connection, listens for the notification server's ActionInvoked, ActivationToken and
// NotificationClosed signals, writes the desktop entry, asks the server for its information and capabilities,
// reports ready to its starter and serves clicks until it is shut down. One server per application user model
// id (the application identifier) and process. Also the activation-only start of the program.
#pragma once

#include "platform/notifications/notification_bus.h"
#include "support/poisonable_mutex.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace notifications::windows_activation {

inline constexpr std::chrono::milliseconds READY_WAIT { 10'000 };
inline constexpr std::chrono::milliseconds ACTIVATION_ONLY_WAIT { 30'000 };

// Holds the AUMID in OWNERS while it lives; its end takes the AUMID out, also when the lock is poisoned.
class RegistrationOwner {
public:
    // Fails with "... ownership lock failed" or "... still active or initializing".
    [[nodiscard]] static std::expected<std::unique_ptr<RegistrationOwner>, std::string> claim(std::string aumid);
    ~RegistrationOwner();
    RegistrationOwner(RegistrationOwner const&) = delete;
    RegistrationOwner& operator=(RegistrationOwner const&) = delete;

    struct owners {
        static PoisonableMutex<std::set<std::string>>& OWNERS();
    };

private:
    explicit RegistrationOwner(std::string aumid) : m_aumid(std::move(aumid)) {}
    std::string m_aumid;
};

// What the server knows of a notification it is told about: the AUMID it was shown under and its launch
// argument. Looked up by the server's notification id; called on the server thread.
struct ShownNotification {
    std::string aumid {};
    std::string launch_argument {};
};
using NotificationLookup = std::function<std::optional<ShownNotification>(std::uint32_t server_id)>;

// Receives the notice id of a click and the activation token the server sent before it (may be empty).
// Called on the server thread; it must not block.
using ActivationCallback = std::function<void(std::string const& notice_id, std::string const& startup_id)>;

struct ActivationServerOptions {
    std::string aumid {};
    // With a display name the desktop entry is written (with the icon when given).
    std::optional<std::string> display_name {};
    ActivationCallback callback {};
    NotificationLookup lookup {};
    // Told when the server drops a notification (closed or expired); server thread.
    std::function<void(std::uint32_t server_id)> on_closed {};
    // Signalled once per click the notification server reports, whatever it matched.
    std::function<void()> done {};
    std::optional<std::string> icon_path {};
    std::chrono::milliseconds ready_wait = READY_WAIT;
};

class ActivationServer {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<ActivationServer>, std::string> start(
        ActivationServerOptions options);
    // Shuts the server down.
    ~ActivationServer();
    ActivationServer(ActivationServer const&) = delete;
    ActivationServer& operator=(ActivationServer const&) = delete;

    // Ends the thread, which unsubscribes, closes its connection and frees the AUMID. A second call does nothing.
    void shutdown();

    // The running server's connection, for showing and closing notifications.
    [[nodiscard]] std::shared_ptr<NotificationBus> bus() const { return m_bus; }

    struct Shared;

private:
    struct Running {
        std::shared_ptr<Shared> shared; // its thread belongs to process_threads; `ended` tells when it is done
    };
    ActivationServer(std::shared_ptr<NotificationBus> bus, Running running)
        : m_bus(std::move(bus)), m_running(std::optional<Running>(std::move(running)))
    {
    }

    std::shared_ptr<NotificationBus> m_bus;
    PoisonableMutex<std::optional<Running>> m_running;
};

// When an argument after the program name is exactly "--kelvo-toast-activation": starts a server without a
// display name, waits for the first click the notification server reports (at most `wait`), shuts the server
// down and answers true; the caller then exits without building any window. Otherwise false at once.
[[nodiscard]] bool run_activation_only_if_requested(std::vector<std::string> const& args, std::string_view aumid,
                                                    std::chrono::milliseconds wait = ACTIVATION_ONLY_WAIT,
                                                    std::chrono::milliseconds ready_wait = READY_WAIT);

} // namespace notifications::windows_activation
