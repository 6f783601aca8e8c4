// The window shell on GTK 3 and WebKitGTK: it builds the application from the program's assembly and the
// generated context, runs the event loop on the main thread, creates the configured windows, serves the embedded
// interface under the "kelvo" scheme, carries the script bridge and the shell's plugins, and keeps one running
// instance per user. The rest of the program sees it only as a shell::AppHandle.
// Built and run on the main thread; the AppHandle operations may be called from any thread.
#pragma once

#include "core/context/app_context.h"
#include "core/context/app_request.h"
#include "shell/app_builder.h"
#include "shell/app_handle.h"
#include "shell/overlay/takeover_overlay_host.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cua_overlay {
class GtkTakeoverOverlayHost;
}

namespace shell_gtk {

struct ShellState;

// Answers one request of the "kelvo" scheme, given its full address.
using SchemeHandler = std::function<app_context::AppResponse(std::string_view uri)>;

struct GtkAppOptions {
    // Serves the scheme instead of the context's embedded assets (tests serve pages of their own).
    std::optional<SchemeHandler> scheme_handler {};
    // Where the single-instance lock and socket live; the user's runtime folder when not given.
    std::optional<std::string> single_instance_folder {};
    // The process command line, which a later launch hands to the running instance.
    std::vector<std::string> args {};
    // Where the main window's place is kept across starts; without it the window opens as configured.
    std::optional<std::filesystem::path> main_window_place_file {};
    // How long a window of the start waits for its page before it shows anyway (it shows as the page commits).
    std::chrono::milliseconds first_show_wait { 2000 };
    // Also sees every interface event as it is emitted (kelvo-invoke prints them); called on the emitting thread.
    std::function<void(std::string_view event, OrderedJson const& payload)> event_tap {};
};

class GtkApp final : public shell::AppHandle, public cua_overlay::TakeoverOverlayProvider {
public:
    // Opens the display and prepares the application; fails when no display can be opened.
    [[nodiscard]] static std::expected<std::unique_ptr<GtkApp>, std::string> build(
        shell::AppAssembly assembly, app_context::AppContext context, GtkAppOptions options = {});
    ~GtkApp() override;

    GtkApp(GtkApp const&) = delete;
    GtkApp& operator=(GtkApp const&) = delete;

    // With the single-instance plugin, first claims the instance: a later launch hands its command line over
    // and answers 0 at once, before any window exists. Otherwise creates the configured windows, runs the setup
    // hook, delivers Ready and runs the event loop until an exit is requested or the last window has closed;
    // then delivers Exit, closes the windows and answers the exit code. Errors: the claim or the setup hook
    // failed (no event loop then runs).
    [[nodiscard]] std::expected<int, std::string> run(shell::RunEventHandler handler);

    [[nodiscard]] app_context::AppContext const& context() const;

    // Loads the address in the window, as if the user had navigated there; the navigation hooks decide.
    // Any thread. Fails for a label without a window.
    [[nodiscard]] std::expected<void, std::string> navigate(std::string_view label, std::string url);

    // Runs the task on the main thread (at once when called there); dropped when the application is gone.
    // Any thread.
    void run_on_main_thread(std::move_only_function<void(shell::AppHandle&)> task);

    void emit_event(std::string_view event, OrderedJson const& payload) override;
    void emit_event_to(std::string_view window_label, std::string_view event, OrderedJson const& payload) override;
    void emit_ready_event(std::string_view event, ReadyJson const& payload) override;
    std::optional<std::pair<double, double>> cursor_position() override;
    runtime::Runtime& runtime() override;

    bool window_exists(std::string_view label) override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> hide_window(std::string_view label) override;
    std::expected<void, std::string> unminimize_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<bool, std::string> is_window_visible(std::string_view label) override;
    std::expected<bool, std::string> is_window_focused(std::string_view label) override;
    std::expected<std::string, std::string> window_url(std::string_view label) override;
    std::expected<void, std::string> evaluate_script(std::string_view label, std::string script) override;
    void request_exit(int exit_code) override;
    void release_single_instance() override;
    std::expected<void, std::string> register_global_shortcut(std::string_view accelerator) override;
    std::expected<void, std::string> unregister_global_shortcut(std::string_view accelerator) override;
    std::expected<bool, std::string> is_global_shortcut_registered(std::string_view accelerator) override;

    std::expected<void, std::string> build_window(shell::WindowSettings const& settings) override;
    std::vector<std::string> window_labels() override;
    std::expected<void, std::string> set_window_position_physical(std::string_view label, std::int32_t x,
                                                                  std::int32_t y) override;
    std::expected<void, std::string> set_window_size_physical(std::string_view label, std::uint32_t width,
                                                              std::uint32_t height) override;
    std::expected<shell::ClipboardOffer, std::string> read_clipboard_offer() override;
    std::expected<void, std::string> close_window(std::string_view label) override;
    std::expected<std::vector<shell::DisplayInfo>, std::string> list_displays() override;
    std::expected<void, std::string> set_clipboard_image(std::span<std::uint8_t const> rgba, std::uint32_t width,
                                                         std::uint32_t height) override;

    cua_overlay::TakeoverOverlayHost* takeover_overlay_host() override;

    void show_open_file_dialog(shell::FileDialogRequest request, shell::FileDialogSender answer) override;
    void show_save_file_dialog(shell::FileDialogRequest request, shell::FileDialogSender answer) override;

private:
    GtkApp();

    std::shared_ptr<ShellState> m_state;
    std::unique_ptr<cua_overlay::GtkTakeoverOverlayHost> m_overlay;
};

} // namespace shell_gtk
