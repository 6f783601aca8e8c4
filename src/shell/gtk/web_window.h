// One window of the GTK shell: a GtkWindow holding one WebKit web view, created from the window configuration.
// Private to the GTK shell. Main thread only. The window's signals carry `this`; the destructor disconnects them
// before it destroys the widgets, so no callback reaches a window that is gone.
#pragma once

#include "core/context/app_config.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell_gtk {

struct ShellState;

class WindowPlaceKeeper;

// Told to a window's page when files from another application are dropped on it: {"paths": [local paths]}.
inline constexpr std::string_view FILE_DROP_EVENT = "window:file-drop";

class WebWindow {
public:
    // Builds the window and its web view with the page scripts, and starts loading the configured page. The
    // window is shown unless the configuration says otherwise: at once, or with `wait_for_page` once its page
    // commits or fails, or when that wait is over. A window that waits gets no empty page painted first, whose
    // drawing on the main thread would hold up the page's own response. With a place file the window opens
    // where that file says and keeps it up to date.
    static std::unique_ptr<WebWindow> create(ShellState& state, app_context::WindowConfig const& config,
                                             std::string const& page_scripts,
                                             std::optional<std::filesystem::path> place_file = std::nullopt,
                                             std::optional<std::chrono::milliseconds> wait_for_page = std::nullopt);
    ~WebWindow();

    WebWindow(WebWindow const&) = delete;
    WebWindow& operator=(WebWindow const&) = delete;

    [[nodiscard]] std::string const& label() const { return m_label; }
    [[nodiscard]] GtkWindow* gtk_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
    [[nodiscard]] std::string current_url() const;

    // Hands a value to the page's bridge: kind "answer" (for call `id`) or "callback" (for callback `id`).
    void deliver(std::string_view kind, std::string_view token, std::uint64_t id, std::string const& message);
    // Starts the script in the page; its outcome is not reported.
    void evaluate(std::string const& script);
    // Starts loading the address; the navigation hooks see it first.
    void load(std::string const& url);

    void show();
    void hide();
    void unminimize();
    void minimize();
    void focus();
    // Places the window's top-left corner and sets its size in physical pixels of the desktop.
    void move_physical(std::int32_t x, std::int32_t y);
    void resize_physical(std::uint32_t width, std::uint32_t height);
    // As the close button: the close request goes through the run-event handler.
    void request_close();
    [[nodiscard]] bool is_visible() const;
    [[nodiscard]] bool is_minimized() const { return m_state_flags & GDK_WINDOW_STATE_ICONIFIED; }
    [[nodiscard]] bool is_maximized() const { return m_state_flags & GDK_WINDOW_STATE_MAXIMIZED; }
    [[nodiscard]] bool is_fullscreen() const { return m_state_flags & GDK_WINDOW_STATE_FULLSCREEN; }
    [[nodiscard]] bool is_focused() const;

private:
    WebWindow(ShellState& state, std::string label);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
    static gboolean on_first_show_due(gpointer self);
    // The first show that waited for the page, if it still waits; an explicit show or hide ends the wait.
    void end_first_show_wait(bool show_now);
    static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                      guint, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer self);
    void announce_drop();

    ShellState& m_state; // Safe: the state owns every window and destroys them before itself.
    std::string m_label;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    GdkWindowState m_state_flags = static_cast<GdkWindowState>(0);
    std::unique_ptr<WindowPlaceKeeper> m_place_keeper;
    // The timer of a first show that waits for the page; 0 when none waits.
    guint m_first_show_source = 0;
    // The local files of the drag over the view, as its uri-list named them; told to the page when dropped.
    GdkDragContext* m_drag = nullptr;    // compared only, never followed
    GdkDragContext* m_dropped = nullptr; // the drag dropped before its data came; compared only
    std::vector<std::string> m_drag_paths;
};

} // namespace shell_gtk
