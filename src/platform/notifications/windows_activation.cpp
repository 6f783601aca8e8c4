/*
 * Runs a thread with its own GLib main loop that turns signals of the desktop notification service
 * into callbacks carrying a notice id. A start claims the AUMID, launches the thread and blocks
 * until it reports ready or failed, or until the wait runs out. Starter and thread meet in Shared,
 * whose mutex covers the ready message, the bus, the loop pointer and the end. A click travels
 * from the signal handler through the action filter, the lookup and the AUMID check to the
 * callback. The activation-only start uses the same server but listens just for the done signal.
 */
#include "platform/notifications/windows_activation.h"

#include "platform/notifications/desktop_entry.h"
#include "platform/notifications/windows_activation_contract.h"
#include "support/process_threads.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

namespace notifications::windows_activation {

PoisonableMutex<std::set<std::string>>& RegistrationOwner::owners::OWNERS()
{
    // Built on first use and shared by the whole process, so claims from different threads compete
    // for the same set.
    static PoisonableMutex<std::set<std::string>> owners;
    return owners;
}

std::expected<std::unique_ptr<RegistrationOwner>, std::string> RegistrationOwner::claim(std::string aumid)
{
    // One insert both tests and claims, so two threads cannot both win an AUMID: the first gets
    // true, the second false. The outer result is empty when the lock failed, hence the two
    // separate checks below.
    auto inserted = owners::OWNERS().with_locked([&](std::set<std::string>& set) { return set.insert(aumid).second; });
    if (!inserted)
        return std::unexpected(std::string("Windows notification ownership lock failed"));
    if (!*inserted)
        return std::unexpected(std::string("Windows notification registration is still active or initializing"));
    return std::unique_ptr<RegistrationOwner>(new RegistrationOwner(std::move(aumid)));
}

RegistrationOwner::~RegistrationOwner()
{
    // NB: A poisoned set refuses every later claim anyway, so an AUMID left in it changes nothing.
    (void)owners::OWNERS().with_locked([&](std::set<std::string>& set) { set.erase(m_aumid); });
}

// The starter and the server thread meet here: the ready message, the shutdown request and the loop to end.
struct ActivationServer::Shared {
    // Guards the flags, the bus and the loop pointer below, which both threads touch.
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the thread reports; then it holds either success or the error of the start.
    std::optional<std::expected<void, std::string>> ready;
    std::shared_ptr<NotificationBus> bus;
    // Set by start() when its wait runs out. Nobody reads `ready` after that, so the thread must
    // not begin to serve.
    bool abandoned = false;
    // The thread's last write, made once the AUMID is free and its copy of the options is cleared;
    // shutdown() waits for it.
    bool ended = false;
    bool shutdown_requested = false;
    // Borrowed from serve_on_bus, which owns the reference; null before the ready message and
    // again once the loop has returned.
    GMainLoop* loop = nullptr;

    // A failed start; false when the starter has stopped waiting.
    bool send_failure(std::string error)
    {
        std::lock_guard lock(mutex);
        if (abandoned)
            return false;
        ready = std::unexpected(std::move(error));
        changed.notify_all();
        return true;
    }
};

namespace {

// What the server thread's signal handlers reach; lives on the server thread's stack.
struct ServerThreadState {
    ActivationServerOptions const& options;
    NotificationBus& bus;
    // Activation tokens by notification id, kept from the ActivationToken signal until the click
    // or the close. Only the server thread touches the map, so it needs no lock.
    std::map<std::uint32_t, std::string> startup_ids {};
};

} // namespace

static void handle_action_invoked(ServerThreadState& state, std::uint32_t id, std::string_view action)
{
    // Other action keys are dropped before anything happens, so they neither use up a token nor
    // signal `done`.
    if (action != "default" && action != "Open")
        return;
    std::string startup_id;
    // The token is taken out as it is used, so a second click on the same id without a new token
    // passes an empty string.
    if (auto token = state.startup_ids.find(id); token != state.startup_ids.end()) {
        startup_id = std::move(token->second);
        state.startup_ids.erase(token);
    }
    // Signalled before the lookup, because the activation-only start sets no lookup and would
    // otherwise never learn of the click.
    if (state.options.done)
        state.options.done();
    if (!state.options.lookup || !state.options.callback)
        return;
    // An id that the lookup does not know ends here without a callback.
    auto shown = state.options.lookup(id);
    if (!shown)
        return;
    auto notice_id = windows_activation_contract::activation_event_id(state.options.aumid, shown->aumid,
                                                                      shown->launch_argument);
    if (notice_id)
        state.options.callback(*notice_id, startup_id);
}

static void on_notification_signal(GDBusConnection*, gchar const* sender, gchar const*, gchar const*,
                                   gchar const* signal, GVariant* parameters, gpointer user_data)
{
    auto& state = *static_cast<ServerThreadState*>(user_data);
    try {
        // NB: Any peer may send a signal with this interface; only the current owner of the service's name
        // speaks for the notification server.
        auto owner = state.bus.notifications_owner();
        if (!owner || !sender || *owner != sender)
            return;
        std::string_view const name(signal);
        // The type is checked first because g_variant_get requires a format that matches the
        // value; a signal of another shape is ignored.
        if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            gchar const* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            handle_action_invoked(state, id, action);
        } else if (name == "ActivationToken" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            gchar const* token = nullptr;
            // The "&s" format borrows the string from `parameters`, so the map must store its own
            // copy.
            g_variant_get(parameters, "(u&s)", &id, &token);
            state.startup_ids[id] = token;
        } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0;
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            // A closed notification gets no more use from its token; without this the map would
            // keep tokens that were never clicked.
            state.startup_ids.erase(id);
            if (state.options.on_closed)
                state.options.on_closed(id);
        }
    } catch (...) {
        // A failing handler must not end the server thread; the click is lost.
    }
}

// The hidden desktop entry that names us to the notification server.
static std::expected<bool, std::string> register_desktop_entry(ActivationServerOptions const& options)
{
    auto folder = windows_registration::applications_folder();
    if (!folder)
        return std::unexpected(std::string("no folder for desktop entries (neither XDG_DATA_HOME nor HOME is set)"));
    auto running = windows_registration::running_executable();
    if (!running)
        return std::unexpected(std::move(running.error()));
    // A click must start the desktop program, whichever of our programs showed the notice.
    auto program = windows_registration::desktop_program_for(*running);
    // Without a desktop program no entry is written, but that is not an error: the start goes on
    // and clicks are still served.
    if (!program)
        return false;
    // Dereferences the display name unchecked; the caller must have tested it, as serve_on_bus
    // does.
    return windows_registration::ensure_desktop_entry(*folder, { .identifier = options.aumid,
                                                                 .display_name = *options.display_name,
                                                                 .icon_path = options.icon_path,
                                                                 .executable = *program });
}

// Everything after the bus is connected: the subscriptions, the desktop entry, the server's answers, then the
// loop until shutdown. Returns when the subscriptions are gone, with the start's error when it failed.
static std::optional<std::string> serve_on_bus(ActivationServer::Shared& shared, ActivationServerOptions const& options,
                         std::shared_ptr<NotificationBus> const& bus, GMainContext* context)
{
    // The subscriptions hold a raw pointer to this stack object, so each return below calls
    // `unsubscribe` first.
    ServerThreadState state { .options = options, .bus = *bus };
    std::vector<guint> subscriptions;
    // GDBus delivers these signals to the context that is thread-default at the time of
    // subscribing, so the handlers run on this thread and only while its context is iterated.
    for (char const* member : { "ActionInvoked", "ActivationToken", "NotificationClosed" })
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus->connection(), NOTIFICATIONS_NAME, "org.freedesktop.Notifications", member, NOTIFICATIONS_PATH,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, &state, nullptr));
    auto unsubscribe = [&] {
        for (guint subscription : subscriptions)
            g_dbus_connection_signal_unsubscribe(bus->connection(), subscription);
        // Signals already queued on this context refer to `state`; they run (and find nothing) before it goes.
        while (g_main_context_iteration(context, FALSE)) { }
    };

    if (options.display_name) {
        auto entry = register_desktop_entry(options);
        if (!entry) {
            unsubscribe();
            return std::move(entry.error());
        }
    }

    auto information = bus->get_server_information();
    // A failed information call is carried over as the capabilities error, so one check covers
    // both requests and the second is not sent.
    auto capabilities = information ? bus->get_capabilities()
                                    : std::expected<std::vector<std::string>, BusError>(std::unexpected(information.error()));
    if (!capabilities) {
        unsubscribe();
        return "Windows notification sender initialization failed: " + capabilities.error().text();
    }
    // Stored before the ready message, so the starter never receives a bus that lacks its
    // capabilities.
    bus->remember_capabilities(std::move(*capabilities));

    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool run = false;
    {
        std::lock_guard lock(shared.mutex);
        // Three outcomes, decided under the lock: normally the server reports ready and runs; with
        // a shutdown already requested it reports ready but skips the loop; when abandoned it
        // publishes nothing and goes straight to the teardown.
        if (!shared.abandoned && !shared.shutdown_requested) {
            shared.ready = std::expected<void, std::string>();
            shared.bus = bus;
            shared.loop = loop;
            run = true;
        } else if (!shared.abandoned) {
            shared.ready = std::expected<void, std::string>();
            shared.bus = bus;
        }
        shared.changed.notify_all();
    }
    if (run)
        g_main_loop_run(loop);
    {
        std::lock_guard lock(shared.mutex);
        // Cleared under the lock before the unref, so shutdown() cannot quit a loop that has been
        // freed.
        shared.loop = nullptr;
    }
    g_main_loop_unref(loop);
    unsubscribe();
    return std::nullopt;
}

static void run_server_thread(std::shared_ptr<ActivationServer::Shared> shared, ActivationServerOptions options,
                              std::unique_ptr<RegistrationOwner> owner)
{
    GMainContext* context = g_main_context_new();
    // Must come before the connection and the subscriptions are made, since GDBus picks the
    // thread-default context for its callbacks.
    g_main_context_push_thread_default(context);
    std::optional<std::string> failure;
    try {
        auto bus = NotificationBus::connect();
        if (!bus)
            failure = bus.error().text();
        else
            failure = serve_on_bus(*shared, options, *bus, context);
    } catch (std::exception const& error) {
        failure = error.what();
    } catch (...) {
        failure = "notification server thread failed";
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // NB: The AUMID is free before a failure is reported, so the starter's next attempt can claim it.
    owner.reset();
    // Destroys the callbacks and what they captured before `ended` is set, so they are gone from
    // here when shutdown() returns.
    options = {};
    if (failure)
        (void)shared->send_failure(std::move(*failure));
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->changed.notify_all();
}

std::expected<std::unique_ptr<ActivationServer>, std::string> ActivationServer::start(ActivationServerOptions options)
{
    auto owner = RegistrationOwner::claim(options.aumid);
    if (!owner)
        return std::unexpected(std::move(owner.error()));
    auto shared = std::make_shared<Shared>();
    // Copied now because `options` is moved into the thread's closure before the wait begins.
    auto const ready_wait = options.ready_wait;
    // NB: The process owns the thread, so one abandoned at a failed start is still joined before the program ends.
    auto started = process_threads::start("task-toast-com", [shared, options = std::move(options), owner = std::move(*owner)]() mutable {
        run_server_thread(shared, std::move(options), std::move(owner));
    });
    if (!started)
        return std::unexpected(std::string("the notification server thread could not be started"));

    std::unique_lock lock(shared->mutex);
    // The predicate is tested before sleeping, so a thread that reports before this line is not
    // missed.
    shared->changed.wait_for(lock, ready_wait, [&] { return shared->ready.has_value() || shared->ended; });
    if (!shared->ready) {
        // Set under the same lock under which the thread publishes `ready`, so exactly one side
        // wins. With a wait of 10,000 ms, a thread that is set up after 10,500 ms sees the flag
        // and ends; until it does, a new start for this AUMID is refused as still active.
        shared->abandoned = true;
        return std::unexpected(std::string("Windows notification COM registration timed out"));
    }
    if (!*shared->ready)
        return std::unexpected(std::move(shared->ready->error()));
    auto bus = shared->bus;
    lock.unlock();
    return std::unique_ptr<ActivationServer>(new ActivationServer(std::move(bus), Running { std::move(shared) }));
}

ActivationServer::~ActivationServer() { shutdown(); }

void ActivationServer::shutdown()
{
    // The exchange hands the running state to one caller; later calls, the destructor's included,
    // find nothing and return at once.
    auto taken = m_running.with_locked([](std::optional<Running>& running) { return std::exchange(running, std::nullopt); });
    if (!taken || !*taken)
        return;
    Running& running = **taken;
    {
        std::lock_guard lock(running.shared->mutex);
        running.shared->shutdown_requested = true;
        if (running.shared->loop)
            g_main_loop_quit(running.shared->loop);
    }
    std::unique_lock lock(running.shared->mutex);
    // `ended` is set by the server thread itself, so calling shutdown() from one of the server's
    // callbacks would wait forever.
    running.shared->changed.wait(lock, [&] { return running.shared->ended; });
}

bool run_activation_only_if_requested(std::vector<std::string> const& args, std::string_view aumid,
                                      std::chrono::milliseconds wait, std::chrono::milliseconds ready_wait)
{
    // The size test comes first so that `begin() + 1` stays valid for an empty list.
    if (args.size() < 2
        || std::none_of(args.begin() + 1, args.end(),
                        [](std::string const& arg) { return arg == windows_activation_contract::TOAST_ACTIVATION_SWITCH; }))
        return false;
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool clicked = false;
    };
    // Shared with the closure because a server thread abandoned by a timed-out start can outlive
    // this function.
    auto done = std::make_shared<Done>();
    auto server = ActivationServer::start({
        .aumid = std::string(aumid),
        .display_name = std::nullopt,
        .callback = [](std::string const&, std::string const&) {},
        .lookup = {},
        .on_closed = {},
        .done = [done] {
            std::lock_guard lock(done->mutex);
            done->clicked = true;
            done->changed.notify_all();
        },
        .icon_path = std::nullopt,
        .ready_wait = ready_wait,
    });
    // Still true: the switch was given, so the caller must exit without a window even when no
    // server could start.
    if (!server)
        return true;
    {
        std::unique_lock lock(done->mutex);
        // A click that came in before this wait has already set `clicked`, so it returns at once.
        done->changed.wait_for(lock, wait, [&] { return done->clicked; });
    }
    (*server)->shutdown();
    return true;
}

} // namespace notifications::windows_activation
