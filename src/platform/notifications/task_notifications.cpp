/*
 * Shows task notices on the desktop, routes a click back to the notice's session in the main
 * window, and removes notices again. Showing records the session under the notice id, starts the
 * activation server if there is none, sends the notice over its bus and then records the server's
 * id for it. A click arrives on the server's thread, looks up the session and moves to the event
 * loop. The shared maps, the server slot and the host hooks each have their own lock, and bus
 * calls to show or close a notice are made with none of them held. Shutdown waits for the
 * background start before it closes notices and stops the server.
 */
#include "platform/notifications/task_notifications.h"

#include "core/context/app_config.h"
#include "logging/log_writer.h"
#include "platform/notifications/windows_activation.h"
#include "platform/notifications/windows_icon.h"
#include "shell/app_handle.h"
#include "shell/main_loop/main_loop.h"
#include "support/process_threads.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace notifications {

namespace task_notification_targets {
// Notice id to session id. An entry decides whether a click still leads anywhere:
// route_activation() ignores a notice that has none.
PoisonableMutex<std::map<std::string, std::string>>& TARGETS()
{
    static PoisonableMutex<std::map<std::string, std::string>> targets;
    return targets;
}
} // namespace task_notification_targets

namespace windows_task_toasts {
// Notice id to what the server shows for it. The server's id in here lets a later show replace the
// notification and lets a dismissal close it.
PoisonableMutex<std::map<std::string, ShownToast>>& TOASTS()
{
    static PoisonableMutex<std::map<std::string, ShownToast>> toasts;
    return toasts;
}
} // namespace windows_task_toasts

// Holds the one activation server, or null before a successful start and after shutdown. Its bus
// serves the calls made here.
PoisonableMutex<std::unique_ptr<windows_activation::ActivationServer>>& WINDOWS_TASK_ACTIVATION()
{
    static PoisonableMutex<std::unique_ptr<windows_activation::ActivationServer>> slot;
    return slot;
}

static PoisonableMutex<TaskNotificationHost>& task_notification_host()
{
    static PoisonableMutex<TaskNotificationHost> host;
    return host;
}

void set_task_notification_host(TaskNotificationHost host)
{
    (void)task_notification_host().with_locked([&](TaskNotificationHost& slot) { slot = std::move(host); });
}

static TaskNotificationHost current_host()
{
    // Returns a copy, so the hooks run after the lock is released and may themselves call into
    // this code. If the lock fails, an empty host is used and callers fall back to the main loop
    // and the application handle.
    auto host = task_notification_host().with_locked([](TaskNotificationHost& slot) { return slot; });
    return host ? std::move(*host) : TaskNotificationHost {};
}

namespace {
struct AppIdentity {
    std::string aumid;
    std::string display_name;
};
} // namespace

static AppIdentity app_identity()
{
    auto config = app_context::generated_config();
    // Without a configuration the identifier is empty but a display name is still given, so a
    // notification always carries a name.
    if (!config)
        return { "", "Kelvo" };
    return { config->identifier, config->product_name.empty() ? std::string("Kelvo") : config->product_name };
}

static std::shared_ptr<NotificationBus> running_bus()
{
    // The shared pointer is copied out under the lock, so the bus stays alive for the caller even
    // if shutdown empties the slot meanwhile. Null stands for both a missing server and a failed
    // lock.
    auto bus = WINDOWS_TASK_ACTIVATION().with_locked(
        [](std::unique_ptr<windows_activation::ActivationServer>& server) {
            return server ? server->bus() : std::shared_ptr<NotificationBus>();
        });
    return bus ? *bus : nullptr;
}

// Hands a task to the event loop; a task whose loop is gone is dropped.
static void post_to_event_loop(TaskNotificationHost const& host, std::move_only_function<void()> task)
{
    if (host.post_to_event_loop) {
        host.post_to_event_loop(std::move(task));
        return;
    }
    main_loop::post(std::move(task)); // a task that throws loses its click; the loop goes on
}

// The activation token of the click, so the window manager lets the main window take the focus.
static void use_startup_id(std::string const& startup_id)
{
    if (startup_id.empty())
        return;
#ifdef GDK_WINDOWING_X11
    // The startup id is an X11 notion; on another display, or with none open, the token is dropped
    // and the window is brought forward without it.
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_set_startup_notification_id(display, startup_id.c_str());
#endif
}

// The activation server's thread: the notice's session, if the notice is still targeted, goes to the event loop.
static void route_activation(shell::AppHandle& app, std::string const& notice_id, std::string const& startup_id)
{
    auto session = task_notification_targets::TARGETS().with_locked(
        [&](std::map<std::string, std::string>& targets) -> std::optional<std::string> {
            // The entry is read, not removed, so a second click on the same notice opens its
            // session again.
            auto found = targets.find(notice_id);
            if (found == targets.end())
                return std::nullopt;
            return found->second;
        });
    // The outer check is for a failed lock, the inner one for a notice that was dismissed or never
    // targeted.
    if (!session || !*session)
        return;
    auto const host = current_host();
    // The strings are moved or copied into the task because it runs after this function has
    // returned. The application handle is captured by reference and must outlive the event loop.
    // The token is set first, since it has to be in place when the window asks for focus.
    post_to_event_loop(host, [&app, session_id = std::move(**session), startup_id] {
        use_startup_id(startup_id);
        activate_task_notification(app, session_id);
    });
}

static std::optional<windows_activation::ShownNotification> find_shown(std::uint32_t server_id)
{
    auto shown = windows_task_toasts::TOASTS().with_locked(
        [&](std::map<std::string, windows_task_toasts::ShownToast>& toasts)
            -> std::optional<windows_activation::ShownNotification> {
            // The map is keyed by notice id while the server reports its own number, so the
            // entries are searched one by one. The result is a copy that stays valid after the
            // lock is released.
            for (auto const& [id, toast] : toasts)
                if (toast.server_id == server_id)
                    return windows_activation::ShownNotification { toast.aumid, toast.launch_argument };
            return std::nullopt;
        });
    return shown ? *shown : std::nullopt;
}

static void forget_closed(std::uint32_t server_id)
{
    (void)windows_task_toasts::TOASTS().with_locked([&](std::map<std::string, windows_task_toasts::ShownToast>& toasts) {
        // TARGETS keeps its entry, so the session can still be found afterwards; without the
        // record here, the next show of the notice asks for a new notification instead of
        // replacing the closed one.
        std::erase_if(toasts, [&](auto const& entry) { return entry.second.server_id == server_id; });
    });
}

void activate_task_notification(shell::AppHandle& app, std::string const& session_id)
{
    auto const host = current_host();
    // A host hook replaces the window calls below entirely. Their results are ignored, and the
    // event is sent even if the window could not be raised or does not exist.
    if (host.bring_main_window_forward) {
        host.bring_main_window_forward(app);
    } else if (app.window_exists(MAIN_WINDOW_LABEL)) {
        (void)app.show_window(MAIN_WINDOW_LABEL);
        (void)app.unminimize_window(MAIN_WINDOW_LABEL);
        (void)app.focus_window(MAIN_WINDOW_LABEL);
    }
    // An exception derived from std::exception is logged here, so a failed navigation doesn't
    // travel up into the event loop.
    try {
        app.emit_event_to(MAIN_WINDOW_LABEL, OPEN_SESSION_EVENT, OrderedJson { { "sessionId", session_id } });
    } catch (std::exception const& error) {
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "notification.task.navigation_failed",
                                error.what());
    }
}

namespace {
// The background start: one worker among the process's own threads, so the end of the program joins it before
// the libraries it uses are torn down; the shutdown waits for it first.
struct BackgroundStart {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
};

BackgroundStart& background_start()
{
    // NB: Never destroyed: nothing is joined or waited for from a static destructor.
    static auto* const start = new BackgroundStart;
    return *start;
}

void join_background_start()
{
    auto& start = background_start();
    std::unique_lock lock(start.mutex);
    // Returns at once if no start is under way. The predicate also covers a worker that ended
    // before the wait began.
    start.ended.wait(lock, [&] { return !start.running; });
}
} // namespace

void start_windows_task_notifications(shell::AppHandle& app)
{
    auto& start = background_start();
    {
        std::lock_guard lock(start.mutex);
        if (start.running)
            return;
        // Set before the thread exists, so a second call in between returns instead of starting
        // another worker.
        start.running = true;
    }
    auto const log_failure = [](std::string const& error) {
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "notification.windows.initialization_failed",
                                error);
    };
    // Safe: the application handle outlives the event loop, and the program's end joins the worker.
    bool const began = process_threads::start("task-toast-init", [&app, &start, log_failure] {
        if (auto started = initialize_windows_task_notifications(app); !started)
            log_failure(started.error());
        // Taken after the initialization has finished, so the lock isn't held during the slow
        // part. Setting the flag is the worker's last use of the shared state.
        std::lock_guard lock(start.mutex);
        start.running = false;
        start.ended.notify_all();
    });
    // With no worker to clear the flag it is cleared here; otherwise shutdown would wait forever
    // and later starts would return early.
    if (!began) {
        {
            std::lock_guard lock(start.mutex);
            start.running = false;
            start.ended.notify_all();
        }
        log_failure("the notification set-up thread could not be started");
    }
}

std::expected<void, std::string> initialize_windows_task_notifications(shell::AppHandle& app)
{
    auto const host = current_host();
    auto const identity = app_identity();
    std::optional<std::string> icon_failure;
    // The lock is held during the whole start, so the background worker and a show that run at the
    // same moment produce one server: the second waits, finds the slot filled and returns success.
    // The three callbacks passed below use other locks, so one that arrives during the start does
    // not wait for this one.
    auto started = WINDOWS_TASK_ACTIVATION().with_locked(
        [&](std::unique_ptr<windows_activation::ActivationServer>& slot) -> std::expected<void, std::string> {
            if (slot)
                return {};
            std::optional<std::string> icon_path;
            // A missing icon is not fatal; the server starts without it, and the error text is
            // kept for the log entry below.
            if (auto icon = prepare_windows_notification_icon_path())
                icon_path = std::move(*icon);
            else
                icon_failure = std::move(icon.error());
            auto server = windows_activation::ActivationServer::start({
                .aumid = identity.aumid,
                .display_name = identity.display_name,
                .callback = [&app](std::string const& notice_id, std::string const& startup_id) {
                    route_activation(app, notice_id, startup_id);
                },
                .lookup = find_shown,
                .on_closed = forget_closed,
                .done = {},
                .icon_path = icon_path,
                .ready_wait = host.ready_wait,
            });
            // The slot stays empty after a failure, so the next show tries the start again.
            if (!server)
                return std::unexpected(std::move(server.error()));
            if (slot)
                slot->shutdown();
            slot = std::move(*server);
            return {};
        });
    // NB: Logged after the slot's lock is released: the log writer may block.
    if (icon_failure)
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "notification.windows.icon_prepare_failed",
                                *icon_failure);
    // This is the lock's own failure; the server's error, if there is one, is inside the value
    // returned below.
    if (!started)
        return std::unexpected(std::string("Windows notification initialization lock failed"));
    return *started;
}

static std::optional<std::uint32_t> remembered_server_id(std::string const& id)
{
    // Two levels of optional results are flattened: a failed lock and an unknown notice both give
    // nothing, which the caller turns into 0, a new notification. If the first show of "n1" was
    // given 7, the second asks to replace 7.
    auto server_id = windows_task_toasts::TOASTS().with_locked(
        [&](std::map<std::string, windows_task_toasts::ShownToast>& toasts) -> std::optional<std::uint32_t> {
            auto found = toasts.find(id);
            if (found == toasts.end())
                return std::nullopt;
            return found->second.server_id;
        });
    return server_id ? *server_id : std::nullopt;
}

// The Notify call of a notice: our name, the notice's remembered server id (so it replaces its notification),
// the icon when it can be prepared, and the tag and group hints.
static NotifyRequest notify_request_for(TaskEventNotice const& notice, NotificationBus const& bus,
                                        AppIdentity const& identity)
{
    std::string icon_path;
    std::string image_uri;
    // The path and the URI are set together or both stay empty, and an empty URI makes notify()
    // leave out the image hint. The notice is shown without an icon rather than refused.
    if (auto icon = prepare_windows_notification_icon_path()) {
        if (gchar* uri = g_filename_to_uri(icon->c_str(), nullptr, nullptr)) {
            icon_path = *icon;
            image_uri = uri;
            g_free(uri);
        }
    }
    return NotifyRequest {
        .app_name = identity.display_name,
        .replaces_id = remembered_server_id(notice.id).value_or(0),
        .app_icon = icon_path,
        .summary = notice.title,
        // NB: A server that reads markup would otherwise take a body's "<" as the start of a tag.
        .body = bus.has_capability("body-markup") ? toast_xml_escape(notice.body) : notice.body,
        .desktop_entry = identity.aumid,
        .image_path = image_uri,
        .tag = task_toast_tag(notice.id),
        .group = std::string(TASK_TOAST_GROUP),
    };
}

std::expected<bool, std::string> show_task_event_notification(shell::AppHandle& app, TaskEventNotice const& notice)
{
    // Both ids are needed: the first is the key for clicks and dismissals, the second is what a
    // click opens. The result is true for a notice handed to the server and false for one held
    // back because the user is already looking at the main window.
    if (notice.id.empty() || notice.session_id.empty())
        return std::unexpected(std::string("notification target is missing"));
    if (app.window_exists(MAIN_WINDOW_LABEL)) {
        auto focused = app.is_window_focused(MAIN_WINDOW_LABEL);
        // A focus query that fails counts as not focused, so in doubt the notice is shown.
        if (focused && *focused)
            return false;
    }
    // NB: A failed show takes the target out again, but the target it replaced still opens the toast that
    // an earlier show of this id left on screen, so that one is put back.
    std::optional<std::string> replaced;
    // Written before the notice is sent, so the session is already there when the server can
    // report a click.
    auto targeted = task_notification_targets::TARGETS().with_locked([&](std::map<std::string, std::string>& targets) {
        if (auto found = targets.find(notice.id); found != targets.end())
            replaced = found->second;
        targets[notice.id] = notice.session_id;
    });
    if (!targeted)
        return std::unexpected(std::string("notification lock poisoned"));
    // If "n1" pointed to session "s1" and a show for "s2" fails, "n1" points to "s1" again; if it
    // had no target, the entry is erased. Each failure after the target was written must call this
    // before returning.
    auto restore_target = [&] {
        (void)task_notification_targets::TARGETS().with_locked([&](std::map<std::string, std::string>& targets) {
            if (replaced)
                targets[notice.id] = *replaced;
            else
                targets.erase(notice.id);
        });
    };

    // Returns quickly when the server is running, and otherwise makes up for a background start
    // that failed or has not happened.
    if (auto started = initialize_windows_task_notifications(app); !started) {
        restore_target();
        return std::unexpected(std::move(started.error()));
    }
    auto bus = running_bus();
    // Possible even after a successful start, since a shutdown on another thread can empty the
    // slot in between.
    if (!bus) {
        restore_target();
        return std::unexpected(std::string("Windows task notification failed: the notification service is not running"));
    }

    auto const identity = app_identity();
    // Blocks the calling thread for up to BUS_CALL_LIMIT, five seconds, with none of the locks
    // here held.
    auto server_id = bus->notify(notify_request_for(notice, *bus, identity));
    if (!server_id) {
        restore_target();
        return std::unexpected("Windows task notification failed: " + server_id.error().text());
    }
    (void)windows_task_toasts::TOASTS().with_locked([&](std::map<std::string, windows_task_toasts::ShownToast>& toasts) {
        // Recorded after the reply because the server chooses the id. An earlier record of the
        // same notice is overwritten, so one notice has at most one record.
        toasts[notice.id] = { .server_id = *server_id,
                              .launch_argument = task_launch_argument(notice.id),
                              .aumid = identity.aumid };
    });
    return true;
}

std::expected<void, std::string> dismiss_task_event_notifications(std::vector<std::string> const& ids)
{
    // Targets go first, so a click that arrives while the notifications are being closed no longer
    // opens a session. If this lock fails, the notifications are left on screen. Failures to close
    // them are logged and don't change the result.
    auto removed = task_notification_targets::TARGETS().with_locked([&](std::map<std::string, std::string>& targets) {
        for (auto const& id : ids)
            targets.erase(id);
    });
    if (!removed)
        return std::unexpected(std::string("notification lock poisoned"));
    dismiss_windows_task_notifications(ids);
    return {};
}

void dismiss_windows_task_notifications(std::vector<std::string> const& ids)
{
    // The records are taken out under the lock and closed after it is released: each close can
    // block for the full limit, and forget_closed() needs the same lock when the server reports a
    // closed notification.
    auto records = windows_task_toasts::TOASTS().with_locked(
        [&](std::map<std::string, windows_task_toasts::ShownToast>& toasts) {
            std::vector<windows_task_toasts::ShownToast> taken;
            for (auto const& id : ids) {
                // Unknown ids are skipped, and an id listed twice is found once, so its
                // notification is closed once.
                auto found = toasts.find(id);
                if (found == toasts.end())
                    continue;
                taken.push_back(std::move(found->second));
                toasts.erase(found);
            }
            return taken;
        });
    if (!records || records->empty())
        return;
    auto bus = running_bus();
    for (auto const& record : *records) {
        // Starts out as a failure, so without a bus each record is logged as not removed. Its
        // record is gone either way, and a failed close is not tried again.
        std::expected<void, BusError> closed = std::unexpected(BusError { .message = "the notification service is not running", .name = {} });
        if (bus)
            closed = bus->close_notification(record.server_id);
        if (!closed)
            logging::log_with_level(logging::LogLevel::Warn, "desktop-app",
                                    "notification.task.windows.history_remove_failed", closed.error().text());
    }
}

void shutdown_windows_task_notifications()
{
    // Must come first: a worker still starting could otherwise put a server into the slot after it
    // was emptied below.
    join_background_start();
    // The ids are copied because the dismissal takes this lock again to remove the records.
    auto ids = windows_task_toasts::TOASTS().with_locked([](std::map<std::string, windows_task_toasts::ShownToast>& toasts) {
        std::vector<std::string> all;
        for (auto const& [id, toast] : toasts)
            all.push_back(id);
        return all;
    });
    // Done while the server is still in its slot, since closing the notifications needs its bus.
    if (ids)
        dismiss_windows_task_notifications(*ids);
    // The slot is emptied under the lock and the server stopped outside it, so running_bus() on
    // another thread gets null instead of waiting for the stop. A second shutdown finds the slot
    // empty and does nothing here.
    auto server = WINDOWS_TASK_ACTIVATION().with_locked(
        [](std::unique_ptr<windows_activation::ActivationServer>& slot) { return std::exchange(slot, nullptr); });
    if (server && *server)
        (*server)->shutdown();
}

} // namespace notifications
