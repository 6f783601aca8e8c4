// How the program describes itself to a window shell before the event loop starts: the script every page gets,
// the hooks the shell calls, the plugins it enables and the one handler of program commands. The shell backend
// (shell_gtk) builds the application from this and the generated context. Built and read on the main thread.
#pragma once

#include "core/bridge/invocation.h"
#include "shell/app_handle.h"
#include "shell/single_instance.h"
#include "shell/url_parts.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class PageLoadPhase { Started, Finished };

// "Started" or "Finished".
[[nodiscard]] std::string_view page_load_phase_name(PageLoadPhase phase);

struct PageLoadEvent {
    std::string window_label {};
    std::string url {};
    PageLoadPhase phase = PageLoadPhase::Started;
};

enum class NavigationVerdict { Allow, Deny };

struct NavigationRequest {
    std::string window_label {};
    // The whole address as the web view serialised it.
    std::string url {};
    // Nothing when the address does not parse.
    std::optional<UrlParts> parts {};
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    std::string accelerator {};
    ShortcutState state = ShortcutState::Pressed;
};

// Every hook runs on the event-loop thread and must return quickly.
using PageLoadHook = std::function<void(AppHandle&, PageLoadEvent const&)>;
using NavigationHook = std::function<NavigationVerdict(AppHandle&, NavigationRequest const&)>;
using SingleInstanceCallback = std::function<void(AppHandle&, SecondLaunch const&)>;
using ShortcutHandler = std::function<void(AppHandle&, ShortcutEvent const&)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
// Answers through the invocation's reply channel, exactly once, from any thread.
using CommandHandler = std::function<void(AppHandle&, Invocation&&)>;

// A plugin that only watches navigations: every navigation of every web view asks each such plugin in turn, and
// the first denial wins.
struct NavigationPlugin {
    std::string name {};
    NavigationHook on_navigation {};
};

enum class RunEventKind {
    // The windows are created and the setup hook has run.
    Ready,
    // A window's close button or a close request; the handler may prevent the close.
    CloseRequested,
    // The last event: the loop is ending with this exit code.
    Exit,
};

class RunEvent {
public:
    RunEvent(RunEventKind kind, std::string window_label, int exit_code = 0)
        : m_kind(kind), m_window_label(std::move(window_label)), m_exit_code(exit_code)
    {
    }

    [[nodiscard]] RunEventKind kind() const { return m_kind; }
    // The window of a close request; empty for the other events.
    [[nodiscard]] std::string const& window_label() const { return m_window_label; }
    [[nodiscard]] int exit_code() const { return m_exit_code; }

    // For a close request: keeps the window open.
    void prevent_close() { m_close_prevented = true; }
    [[nodiscard]] bool close_prevented() const { return m_close_prevented; }

private:
    RunEventKind m_kind;
    std::string m_window_label;
    int m_exit_code;
    bool m_close_prevented = false;
};

using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;

// The plugins of the shell itself. Their commands reach the page as "plugin:NAME|COMMAND", checked against the
// window permissions; a plugin not added here answers every command as unknown.
struct ShellPlugins {
    bool shell_open = false;
    bool dialog = false;
    bool file_system = false;
    bool clipboard = false;
    std::optional<ShortcutHandler> global_shortcut {};
    std::optional<SingleInstanceCallback> single_instance {};
};

// What the builder collected, in the order it was given.
struct AppAssembly {
    // Appended to the shell's own bridge script, which runs first in every page of every web view.
    std::string initialization_script {};
    std::vector<PageLoadHook> page_load_hooks {};
    std::vector<NavigationPlugin> navigation_plugins {};
    ShellPlugins plugins {};
    std::optional<SetupHook> setup {};
    std::optional<CommandHandler> invoke_handler {};
};

class AppBuilder {
public:
    AppBuilder& append_initialization_script(std::string_view script);
    AppBuilder& on_page_load(PageLoadHook hook);
    AppBuilder& plugin(NavigationPlugin plugin);
    AppBuilder& shell_open_plugin();
    AppBuilder& dialog_plugin();
    AppBuilder& file_system_plugin();
    AppBuilder& clipboard_plugin();
    AppBuilder& global_shortcut_plugin(ShortcutHandler handler);
    AppBuilder& single_instance_plugin(SingleInstanceCallback callback);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(CommandHandler handler);

    [[nodiscard]] AppAssembly take() && { return std::move(m_assembly); }

private:
    AppAssembly m_assembly;
};

} // namespace shell
