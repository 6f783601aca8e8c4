// The GTK shell's state behind GtkApp. Private to the GTK shell.
// Lives on the main thread; only `directory` (under its mutex) and `shortcuts` (thread-safe, set once when the
// application is built) may be reached from other threads. Work from other
// threads reaches the state through run_on_main with a weak pointer, so it is dropped once the state is gone.
#pragma once

#include "core/context/acl_check.h"
#include "core/context/fs_runtime_scope.h"
#include "core/context/path_variables.h"
#include "runtime/runtime.h"
#include "shell/event_listeners.h"
#include "shell/gtk/gtk_app.h"
#include "shell/single_instance.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;

namespace shell_gtk {

class WebWindow;
class SingleInstanceWatch;
class ShellShortcuts;

struct ShellState : std::enable_shared_from_this<ShellState> {
    ShellState(GtkApp& app, shell::AppAssembly assembly, app_context::AppContext context, GtkAppOptions options);
    ~ShellState();

    GtkApp& app;
    shell::AppAssembly assembly;
    app_context::AppContext context;
    GtkAppOptions options;
    std::thread::id main_thread = std::this_thread::get_id();
    std::unique_ptr<runtime::Runtime> runtime;
    app_context::PathVariables path_variables;
    app_context::FsRuntimeScope fs_scope;
    shell::EventListeners listeners;

    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    GMainLoop* loop = nullptr;
    std::optional<shell::RunEventHandler> run_handler;
    std::optional<int> exit_code;
    std::unique_ptr<shell::SingleInstanceClaim> single_instance_claim;
    std::unique_ptr<SingleInstanceWatch> single_instance_watch;
    std::unique_ptr<ShellShortcuts> shortcuts;

    // Label -> current page address, for the thread-safe queries.
    std::mutex directory_mutex;
    std::map<std::string, std::string, std::less<>> directory;

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    [[nodiscard]] WebWindow* find_window(std::string_view label);
    [[nodiscard]] std::vector<std::string> window_labels() const;
    // The scripts every page of the window starts with: the bridge, the application's script, the global APIs.
    [[nodiscard]] std::string page_scripts(std::string_view label) const;

    // Runs the task now on the main thread, else hands it there; dropped when the state is gone by then.
    void on_main(std::move_only_function<void(ShellState&)> task);

    // The window was created, or its page address changed.
    void note_window_url(std::string_view label, std::string url);

    // Events from the windows.
    void handle_bridge_message(WebWindow& window, std::string_view text);
    void handle_page_load(WebWindow& window, shell::PageLoadPhase phase);
    [[nodiscard]] bool allow_navigation(WebWindow& window, std::string const& url);
    void handle_close_request(WebWindow& window);
    void handle_second_launch(shell::SecondLaunch const& launch);
    // A registered system-wide shortcut was pressed or released.
    void handle_shortcut(shell::ShortcutEvent const& event);

    // Answers a page's call; any thread.
    void answer_call(std::string label, std::string token, std::uint64_t id, CommandResult const& result);
    // Sends an event to the listeners of every window, or of one; main thread.
    void deliver_event(std::string_view event, OrderedJson const& payload, std::optional<std::string_view> window_label);
    // The same for a payload written already.
    void deliver_event_text(std::string_view event, std::string_view payload, std::optional<std::string_view> window_label);

    void close_window(std::string_view label);
    void quit(int code);
};

} // namespace shell_gtk
