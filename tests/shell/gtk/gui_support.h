// Helpers of the shell's GUI tests, which run under a virtual X server: a program started in the background
// with its output in files, an X server or session bus of a test's own, a fake xdg-open that records how it was
// called, the X11 window operations the tests need (find by title, visibility, geometry, focus, a polite close,
// typing and dragging through XTest) and a screenshot of the screen.
// Header-only; main test thread.
#pragma once

#include "gateway/runtime/gateway_test_support.h"
#include "platform/spawn.h"
#include "shell/support/log_records.h"
#include "support/program_runner.h"

#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// NB: X11's None and XInput's COUNT are plain macros; the product headers that the test files of this folder
// include after this one (in one unity batch) use both names.
#undef COUNT
#undef None

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <fstream>
#include <set>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace shell_test {

inline std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program running in the background, its standard output and error going to files. Killed when dropped.
class BackgroundProgram {
public:
    BackgroundProgram(std::vector<std::string> argv, std::map<std::string, std::string> const& env, fs::path output)
        : m_output(std::move(output))
    {
        auto env_texts = test_support::environment_with(env);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_output.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~BackgroundProgram()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    BackgroundProgram(BackgroundProgram const&) = delete;
    BackgroundProgram& operator=(BackgroundProgram const&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] std::string standard_error() const { return read_text(m_output.string() + ".err"); }

    // The exit code once the program has ended within the deadline (-1 for a signal); nothing otherwise.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline)
    {
        wait_until([this] { return poll_exit(); }, deadline);
        if (!m_status)
            return std::nullopt;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }

    [[nodiscard]] bool running() { return !poll_exit(); }

private:
    bool poll_exit()
    {
        if (m_status)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return m_status.has_value();
    }

    fs::path m_output;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// A program of the desktop session that says where it listens in one line of its standard output, and that is
// ended politely (so Xvfb takes its lock file and socket with it).
class SessionServer {
public:
    SessionServer(std::string const& program, std::vector<std::string> arguments, fs::path const& output)
        : m_output(output.string() + ".out")
    {
        char const* path = std::getenv("PATH");
        auto const found = platform_process::find_in_path(program, path ? path : "/usr/bin:/bin");
        if (!found)
            return;
        arguments.insert(arguments.begin(), *found);
        m_server = std::make_unique<BackgroundProgram>(std::move(arguments), std::map<std::string, std::string>{},
                                                       output);
        wait_until([&] { return read_text(m_output).ends_with("\n"); }, std::chrono::seconds(30));
        std::string const line = read_text(m_output);
        if (line.ends_with("\n"))
            m_address = line.substr(0, line.find('\n'));
    }
    ~SessionServer()
    {
        if (m_server && m_server->running()) {
            ::kill(m_server->pid(), SIGTERM);
            (void)m_server->wait_for_exit(std::chrono::seconds(10));
        }
    }
    SessionServer(SessionServer const&) = delete;
    SessionServer& operator=(SessionServer const&) = delete;

    // What the server printed, or empty when it did not come up.
    [[nodiscard]] std::string const& address() const { return m_address; }
    [[nodiscard]] pid_t pid() const { return m_server ? m_server->pid() : -1; }

private:
    fs::path m_output;
    std::unique_ptr<BackgroundProgram> m_server;
    std::string m_address;
};

// A session bus of a test's own that starts no services (no keyring that asks for a password, no accessibility
// bus), so nothing the test does reaches the bus the other tests share. Its files go into `folder`.
inline std::unique_ptr<SessionServer> start_private_bus(fs::path const& folder)
{
    std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    config.replace(config.find("@FOLDER@"), 8, folder.string());
    std::ofstream(folder / "bus.conf") << config;
    return std::make_unique<SessionServer>(
        "dbus-daemon",
        std::vector<std::string>{"--config-file=" + (folder / "bus.conf").string(), "--nofork", "--print-address=1"},
        folder / "bus");
}

// A folder with an executable "xdg-open" that records each call: one line "argc=N", then one line per argument.
inline fs::path make_fake_opener(fs::path const& folder, fs::path const& record)
{
    fs::create_directories(folder);
    fs::path script = folder / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf 'argc=%s\\n' \"$#\"; for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done; } >> '"
                          << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return folder;
}

inline std::string path_with_first(fs::path const& folder)
{
    char const* path = std::getenv("PATH");
    return folder.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// The X error handler that was in place before tolerate_vanished_windows put its own.
inline XErrorHandler& earlier_x_error_handler()
{
    static XErrorHandler s_handler = nullptr;
    return s_handler;
}

// NB: A window can go between being listed and being asked about (an overlay or a dialog closing), and Xlib's
// default handler ends the whole test process on that BadWindow. A query of a window that is gone answers
// nothing instead (the call reports its failure); every other error goes to the handler that was there before.
inline int ignore_queries_of_vanished_windows(Display* display, XErrorEvent* error)
{
    // The core protocol's request codes (X11/Xproto.h, whose Xmd.h macros the product headers must not meet).
    constexpr unsigned char GET_WINDOW_ATTRIBUTES = 3;
    constexpr unsigned char QUERY_TREE = 15;
    constexpr unsigned char GET_PROPERTY = 20;
    bool const query = error->request_code == GET_PROPERTY || error->request_code == GET_WINDOW_ATTRIBUTES
        || error->request_code == QUERY_TREE;
    if (error->error_code == BadWindow && query)
        return 0;
    return earlier_x_error_handler() ? earlier_x_error_handler()(display, error) : 0;
}

inline void tolerate_vanished_windows()
{
    static bool const s_installed = [] {
        earlier_x_error_handler() = XSetErrorHandler(ignore_queries_of_vanished_windows);
        return true;
    }();
    (void)s_installed;
}

// The X11 side of the tests, over the display the tests run on.
class XDisplay {
public:
    XDisplay() : m_display(XOpenDisplay(nullptr)) { tolerate_vanished_windows(); }
    ~XDisplay()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XDisplay(XDisplay const&) = delete;
    XDisplay& operator=(XDisplay const&) = delete;

    [[nodiscard]] bool open() const { return m_display != nullptr; }

    // Top-level windows (children of the root, or of a window manager's frame there) whose name is exactly the
    // title.
    std::vector<Window> windows_titled(std::string const& title)
    {
        std::vector<Window> found;
        XSync(m_display, False);
        for (Window child : children_of(DefaultRootWindow(m_display))) {
            if (name_of(child) == title) {
                found.push_back(child);
                continue;
            }
            for (Window framed : children_of(child)) {
                if (name_of(framed) == title)
                    found.push_back(framed);
            }
        }
        return found;
    }

    bool is_viewable(Window window)
    {
        XWindowAttributes attributes {};
        XSync(m_display, False);
        return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
    }

    std::pair<int, int> size_of(Window window)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes(m_display, window, &attributes);
        return { attributes.width, attributes.height };
    }

    struct Geometry {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;

        auto operator<=>(Geometry const&) const = default;
    };

    // Where the window lies on the screen, as the X server has it, and its size.
    Geometry geometry_of(Window window)
    {
        XWindowAttributes attributes {};
        XSync(m_display, False);
        if (!XGetWindowAttributes(m_display, window, &attributes))
            return {};
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        return { x, y, attributes.width, attributes.height };
    }

    // The window that has the input focus, or the top-level window that contains it.
    Window focused_top_level()
    {
        Window focus = 0;
        int revert = 0;
        XSync(m_display, False);
        XGetInputFocus(m_display, &focus, &revert);
        Window root = DefaultRootWindow(m_display);
        while (focus != 0 && focus != root && focus != PointerRoot) {
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, focus, &root_return, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == root)
                return focus;
            focus = parent;
        }
        return 0;
    }

    void unmap(Window window)
    {
        XUnmapWindow(m_display, window);
        XSync(m_display, False);
    }

    // What a window manager sends when the user clicks the close button.
    void request_close(Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &event);
        XSync(m_display, False);
    }

    // Moves the input focus to a fresh window of our own, so a test can see focus come back.
    Window take_focus()
    {
        Window root = DefaultRootWindow(m_display);
        Window mine = XCreateSimpleWindow(m_display, root, 0, 0, 50, 50, 0, 0, 0);
        XMapRaised(m_display, mine);
        XSync(m_display, False);
        wait_until([&] { return is_viewable(mine); }, std::chrono::seconds(10));
        XSetInputFocus(m_display, mine, RevertToParent, CurrentTime);
        XSync(m_display, False);
        return mine;
    }

    void focus(Window window)
    {
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    // Presses and releases the key of the keysym, with Shift held when `shift`, as a real keyboard does.
    void press(KeySym keysym, bool shift = false)
    {
        KeyCode shift_key = XKeysymToKeycode(m_display, XK_Shift_L);
        KeyCode key = XKeysymToKeycode(m_display, keysym);
        if (shift)
            XTestFakeKeyEvent(m_display, shift_key, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, False, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(m_display, shift_key, False, CurrentTime);
        XSync(m_display, False);
    }

    // Drags with the left button held from one point of the screen to another, in `steps` moves as a hand does.
    void drag(int from_x, int from_y, int to_x, int to_y, int steps = 8)
    {
        XTestFakeMotionEvent(m_display, -1, from_x, from_y, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XSync(m_display, False);
        for (int step = 1; step <= steps; ++step) {
            XTestFakeMotionEvent(m_display, -1, from_x + (to_x - from_x) * step / steps,
                                 from_y + (to_y - from_y) * step / steps, CurrentTime);
            XSync(m_display, False);
        }
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
    }

    // Types lower-case letters, digits and spaces into the focused window.
    void type(std::string_view text)
    {
        for (char c : text)
            press(c == ' ' ? XK_space : static_cast<KeySym>(c));
    }

    // A click of the left button at a point of the screen, the pointer moved there first.
    void click(int x, int y)
    {
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
        XSync(m_display, False);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
    }

private:
    std::vector<Window> children_of(Window window)
    {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> listed;
        if (XQueryTree(m_display, window, &root_return, &parent, &children, &count))
            listed.assign(children, children + count);
        if (children)
            XFree(children);
        return listed;
    }

    std::string name_of(Window window)
    {
        char* name = nullptr;
        std::string text;
        if (XFetchName(m_display, window, &name) && name)
            text = name;
        if (name)
            XFree(name);
        return text;
    }

    Display* m_display;
};

// How many different colours the top-left width x height pixels of the image hold, up to `enough`.
// A home of its own for one run of the program, under `root`: home/ and a private run/ folder, and the variables
// that point the program's XDG folders at them. Callers add their own variables to `env`.
struct IsolatedHome {
    fs::path home;
    fs::path runtime;
    std::map<std::string, std::string> env;
};

inline IsolatedHome isolated_home(fs::path const& root)
{
    IsolatedHome made{.home = root / "home", .runtime = root / "run", .env = {}};
    fs::create_directories(made.home);
    fs::create_directories(made.runtime);
    fs::permissions(made.runtime, fs::perms::owner_all, fs::perm_options::replace);
    made.env = {
        {"HOME", made.home.string()},
        {"XDG_RUNTIME_DIR", made.runtime.string()},
        {"XDG_CONFIG_HOME", (made.home / ".config").string()},
        {"XDG_DATA_HOME", (made.home / ".local/share").string()},
        {"XDG_CACHE_HOME", (made.home / ".cache").string()},
    };
    return made;
}

// The isolated home's environment with the Gateway runtime on, the fake Gateway as its child playing
// `script_json`; the script goes to `folder`/gateway.json, the fake's record to `folder`/gateway-record.jsonl.
inline std::map<std::string, std::string> fake_gateway_env(IsolatedHome const& isolated, fs::path const& folder,
                                                           std::string_view script_json)
{
    auto const script = folder / "gateway.json";
    std::ofstream(script) << script_json;
    auto env = isolated.env;
    env.insert({
        {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"},
        {"KELVO_GATEWAY_STDIO_PATH", gateway_test::fake_gateway_script().string()},
        {"KELVO_NODE_BINARY", gateway_test::node_path()},
        {"FAKE_GATEWAY_SCRIPT", script.string()},
        {"FAKE_GATEWAY_RECORD", (folder / "gateway-record.jsonl").string()},
    });
    return env;
}

// Waits for a viewable top-level window of that title, gives it the keyboard as a user bringing it forward would,
// and waits until it has it. The window, or 0 when either wait ran out.
inline Window focus_window_titled(XDisplay& x, std::string const& title, std::chrono::milliseconds deadline)
{
    Window window = 0;
    bool const shown = wait_until([&] {
        for (Window candidate : x.windows_titled(title)) {
            if (x.is_viewable(candidate))
                window = candidate;
        }
        return window != 0;
    }, deadline);
    if (!shown)
        return 0;
    x.focus(window);
    return wait_until([&] { return x.focused_top_level() == window; }, deadline) ? window : 0;
}

inline std::size_t distinct_colours(GdkPixbuf* image, int width, int height, std::size_t enough)
{
    std::set<std::uint32_t> colours;
    int channels = gdk_pixbuf_get_n_channels(image);
    int stride = gdk_pixbuf_get_rowstride(image);
    guchar const* pixels = gdk_pixbuf_read_pixels(image);
    for (int y = 0; y < std::min(height, gdk_pixbuf_get_height(image)); y += 3) {
        for (int x = 0; x < std::min(width, gdk_pixbuf_get_width(image)); x += 3) {
            guchar const* pixel = pixels + y * stride + x * channels;
            colours.insert(static_cast<std::uint32_t>(pixel[0] << 16 | pixel[1] << 8 | pixel[2]));
            if (colours.size() >= enough)
                return colours.size();
        }
    }
    return colours.size();
}

// Saves the whole screen as a PNG once the top-left width x height area shows more than a plain background
// (the web view paints some time after the page reports ready); answers whether it was written so.
inline bool save_screenshot_of_content(fs::path const& file, int width, int height, std::chrono::milliseconds deadline)
{
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* image = nullptr;
    bool painted = wait_until([&] {
        if (image)
            g_object_unref(image);
        image = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        return image && distinct_colours(image, width, height, 16) >= 16;
    }, deadline);
    if (!image)
        return false;
    fs::create_directories(file.parent_path());
    bool saved = gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(image);
    return painted && saved;
}

// Types text on a US keyboard, Shift included where the character needs it (paths, JSON, identifiers).
inline void type_keys(XDisplay& x, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '_': x.press(XK_minus, true); break;
        case '{': x.press(XK_bracketleft, true); break;
        case '}': x.press(XK_bracketright, true); break;
        case '"': x.press(XK_apostrophe, true); break;
        case ':': x.press(XK_semicolon, true); break;
        case ' ': x.press(XK_space); break;
        default:
            if (c >= 'A' && c <= 'Z')
                x.press(static_cast<KeySym>(c - 'A' + 'a'), true);
            else
                x.press(static_cast<KeySym>(static_cast<unsigned char>(c)));
        }
    }
}

// Presses the key with a modifier held (Alt for an access key, Control for a shortcut); XDisplay::press only
// knows Shift.
inline bool press_with(KeySym modifier, KeySym key)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    KeyCode const held = XKeysymToKeycode(display, modifier);
    KeyCode const code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, held, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XTestFakeKeyEvent(display, held, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

inline bool press_alt(KeySym key) { return press_with(XK_Alt_L, key); }

// Holds Control and Alt and presses the key, as a user's chord.
inline bool press_control_alt(KeySym key)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    KeyCode const control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode const alt = XKeysymToKeycode(display, XK_Alt_L);
    KeyCode const code = XKeysymToKeycode(display, key);
    for (KeyCode held : {control, alt})
        XTestFakeKeyEvent(display, held, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (KeyCode held : {alt, control})
        XTestFakeKeyEvent(display, held, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

// The payload a renderer report carries after " payload=" in its record's message, or null.
inline Json renderer_report_payload(Json const& record)
{
    if (!record.is_object()) // no report came
        return Json();
    auto const message = record.value("message", std::string());
    auto const at = message.find(" payload=");
    if (at == std::string::npos)
        return Json();
    return Json::parse(message.substr(at + 9), nullptr, false);
}

// Every renderer report of the phase so far, oldest first.
inline std::vector<Json> renderer_reports(fs::path const& home, std::string const& phase)
{
    std::vector<Json> matching;
    for (auto& record : records_of(home, "webview.renderer_startup")) {
        if (message_contains(record, "phase=" + phase + " "))
            matching.push_back(std::move(record));
    }
    return matching;
}

// The newest report of the phase once there are more than `seen`, or null at the deadline.
inline Json next_renderer_report(fs::path const& home, std::string const& phase, std::size_t seen,
                                 std::chrono::milliseconds deadline)
{
    Json found;
    wait_until([&] {
        auto matching = renderer_reports(home, phase);
        if (matching.size() <= seen)
            return false;
        found = std::move(matching.back());
        return true;
    }, deadline);
    return found;
}

// The page builds its right column (account, updates, templates, settings, Gateway, console) just after its
// first frame; a test that goes there waits for it. True once the page has said so within the deadline.
inline bool wait_for_side_panels(fs::path const& home, std::chrono::milliseconds deadline)
{
    return !wait_for_record(home, "webview.renderer_startup", "phase=interface.side_panels ", deadline).is_null();
}

// Signs in through the page's console (Alt+K): the command and its arguments typed, then Enter again until the
// Gateway, which may still be starting, accepts the identity snapshot.
inline bool sign_in_through_console(XDisplay& x, fs::path const& home, std::string_view identity_args,
                                    std::chrono::milliseconds step_deadline)
{
    if (!wait_for_side_panels(home, step_deadline) || !press_alt(XK_k))
        return false;
    type_keys(x, "set_config_snapshot");
    x.press(XK_Tab);
    x.press(XK_End);
    for (int n = 0; n < 4; ++n)
        x.press(XK_BackSpace);
    type_keys(x, identity_args);
    x.press(XK_Tab);
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto const seen = renderer_reports(home, "interface.console_result").size();
        x.press(XK_Return);
        Json const result = next_renderer_report(home, "interface.console_result", seen, step_deadline);
        if (result.is_null())
            return false;
        if (renderer_report_payload(result).value("ok", false))
            return true;
    }
    return false;
}

} // namespace shell_test
