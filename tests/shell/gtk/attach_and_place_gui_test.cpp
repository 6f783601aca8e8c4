// What a user does with files and with the window in the real kelvo program, on the X server's own clipboard,
// drag and drop, keyboard and window geometry: a file list and an image copied by other programs (xclip) and
// pasted with Ctrl+V, a file dragged in from another application's window, a file picked with Attach…, each sent
// with a message to the demo Gateway; then the window moved and resized, a capture started and cancelled, and
// the program ended and started again, everything it made in its own data and cache folders private under
// umask 022.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "core/context/app_identity.h"
#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/file_text.h"
#include "support/private_modes.h"

namespace attach_and_place_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Geometry = shell_test::XDisplay::Geometry;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto START_DEADLINE = 240s;
constexpr auto STEP_DEADLINE = 60s;
constexpr char const* WINDOW_TITLE = "Kelvo-Enterprise";
constexpr char const* OVERLAY_TITLE = "Kelvo Screenshot";
// The demo Gateway logs this event once its handshake is over, so the test knows it takes messages.
constexpr char const* GATEWAY_SCRIPT = R"({"demo": true, "maintenance": true, "commands": {"capability.list": [
    {"reply": {"ok": true, "data": {"commands": ["session.create", "session.send"]}}},
    {"frame": {"type": "event", "payload": {"name": "planning.changed",
               "data": {"sessionId": "demo-gateway-handshake-done", "enabled": false}}}}]}})";
constexpr char const* READY_MARKER = "sessionId=demo-gateway-handshake-done";

// Runs a desktop tool to its end; true when it ended with 0 within the deadline.
bool run_tool(std::vector<std::string> argv, fs::path const& output)
{
    shell_test::BackgroundProgram tool(std::move(argv), {}, output);
    return tool.started() && tool.wait_for_exit(STEP_DEADLINE) == 0;
}

bool xdotool(std::vector<std::string> args, fs::path const& output)
{
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run_tool(std::move(args), output);
}

// Whether some program owns the X clipboard now.
bool clipboard_owned()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool const owned = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) != 0;
    XCloseDisplay(display);
    return owned;
}

// xclip offering the file's bytes as the clipboard's one target until it is ended.
std::unique_ptr<shell_test::BackgroundProgram> offer_on_clipboard(std::string const& target, fs::path const& file)
{
    auto clip = std::make_unique<shell_test::BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                 file.string()},
        std::map<std::string, std::string>{}, file.string() + ".xclip");
    EXPECT_TRUE(clip->started() && shell_test::wait_until(clipboard_owned, STEP_DEADLINE)) << target;
    return clip;
}

// The "session.send" frames the demo Gateway read so far, as their parameters.
std::vector<Json> sent_messages(fs::path const& record)
{
    std::vector<Json> sent;
    for (auto const& entry : gateway_test::records_of_kind(record, "stdin")) {
        Json const frame = Json::parse(entry.value("line", ""), nullptr, false);
        if (!frame.is_discarded() && frame.contains("payload") && frame["payload"].value("name", "") == "session.send")
            sent.push_back(frame["payload"]["params"]);
    }
    return sent;
}

std::vector<std::string> attachment_paths(Json const& params)
{
    std::vector<std::string> paths;
    // The backend hands an image on by its local path, any other file as a local file.
    for (auto const& attachment : params.value("attachments", Json::array())) {
        if (attachment.contains("imageRef"))
            paths.push_back(attachment["imageRef"].value("localPath", ""));
        else
            paths.push_back(attachment.value("localFile", Json::object()).value("path", ""));
    }
    return paths;
}

class AttachAndPlace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
        fs::create_directories(files());
    }

    fs::path files() const { return m_root.path() / "files"; }
    fs::path home() const { return m_isolated.home; }
    fs::path record() const { return m_root.path() / "gateway-record.jsonl"; }

    // Starts kelvo and waits until its page is ready and its window has the keyboard.
    std::unique_ptr<shell_test::BackgroundProgram> start_kelvo(std::string const& name)
    {
        auto kelvo = std::make_unique<shell_test::BackgroundProgram>(
            std::vector<std::string>{test_support::build_path("kelvo")}, m_env, m_root.path() / name);
        EXPECT_TRUE(kelvo->started());
        auto const ready = shell_test::renderer_reports(home(), "renderer.ready").size();
        EXPECT_FALSE(shell_test::next_renderer_report(home(), "renderer.ready", ready, START_DEADLINE).is_null())
            << kelvo->standard_error();
        m_window = shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE);
        EXPECT_NE(m_window, 0u) << kelvo->standard_error();
        return kelvo;
    }

    // Waits for the page to show `count` chips in all, then sends them with the text; the Gateway's parameters.
    Json send_with(std::size_t count, std::string_view text)
    {
        bool const added = shell_test::wait_until(
            [&] { return shell_test::renderer_reports(home(), "interface.attachment_added").size() >= count; },
            STEP_DEADLINE);
        EXPECT_TRUE(added) << "chips: " << shell_test::renderer_reports(home(), "interface.attachment_added").size();
        auto const before = sent_messages(record()).size();
        m_x.type(text);
        m_x.press(XK_Return);
        EXPECT_TRUE(shell_test::wait_until([&] { return sent_messages(record()).size() > before; }, STEP_DEADLINE));
        auto const sent = sent_messages(record());
        return sent.size() > before ? sent.back() : Json::object();
    }

    Geometry main_geometry() { return m_x.geometry_of(m_window); }

    shell_test::TempFolder m_root{"kelvo-attach-place"};
    shell_test::IsolatedHome m_isolated = shell_test::isolated_home(m_root.path());
    std::map<std::string, std::string> m_env = shell_test::fake_gateway_env(m_isolated, m_root.path(), GATEWAY_SCRIPT);
    shell_test::XDisplay m_x;
    Window m_window = 0;
};

TEST_F(AttachAndPlace, PastedDroppedAndPickedFilesBecomeChipsAndNeverText)
{
    auto const plain = files() / "a.txt";
    auto const spaced = files() / "my notes.md";
    auto const dropped = files() / "dropped file.txt";
    auto const picked = files() / "picked.txt";
    for (auto const& file : {plain, spaced, dropped, picked})
        test_support::write_file(file, file.filename().string() + "\n");
    auto const uri_list = files() / "copied.uris";
    test_support::write_file(uri_list, "file://" + plain.string() + "\r\nhttps://example.com/skipped\r\nfile://" +
                                           files().string() + "/my%20notes.md\r\n");
    auto const png = files() / "copied.png";
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
    gdk_pixbuf_fill(pixels, 0x2a9d8fff);
    ASSERT_TRUE(gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixels);

    auto kelvo = start_kelvo("kelvo");
    ASSERT_NE(m_window, 0u);
    ASSERT_FALSE(shell_test::wait_for_record(home(), "gateway.info", READY_MARKER, STEP_DEADLINE).is_null());
    fs::path const out = m_root.path() / "tool";

    // A file manager's copy: Ctrl+V in the message box attaches both files, the address never becomes text.
    {
        auto clip = offer_on_clipboard("text/uri-list", uri_list);
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+v"}, out));
        Json const sent = send_with(2, "look");
        EXPECT_EQ(sent.value("message", ""), "look");
        EXPECT_EQ(attachment_paths(sent), (std::vector<std::string>{plain.string(), spaced.string()})) << sent.dump();
    }
    // A copied image: one PNG in a private batch folder.
    {
        auto clip = offer_on_clipboard("image/png", png);
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+v"}, out));
        Json const sent = send_with(3, "shot");
        EXPECT_EQ(sent.value("message", ""), "shot");
        auto const paths = attachment_paths(sent);
        ASSERT_EQ(paths.size(), 1u) << sent.dump();
        EXPECT_EQ(fs::path(paths[0]).filename(), "001-clipboard-image.png") << sent.dump().substr(0, 800);
        EXPECT_EQ(test_support::file_text(paths[0]), test_support::file_text(png));
        EXPECT_EQ(sent["attachments"][0].value("kind", ""), "image");
    }
    // A file dragged from another application's window and dropped on the page.
    {
        shell_test::BackgroundProgram source(
            {"/usr/bin/python3", (fs::path(KELVO_SOURCE_DIR) / "tests/shell/gtk/drag_source.py").string(),
             dropped.string()},
            {}, m_root.path() / "drag-source");
        auto const said = [&](std::string_view word) {
            return shell_test::read_text(m_root.path() / "drag-source.out").find(word) != std::string::npos;
        };
        ASSERT_TRUE(shell_test::wait_until([&] { return said("ready"); }, STEP_DEADLINE))
            << shell_test::read_text(m_root.path() / "drag-source.err");
        auto const window = main_geometry();
        std::string const to_x = std::to_string(window.x + window.width / 2);
        std::string const to_y = std::to_string(window.y + window.height / 2);
        ASSERT_TRUE(xdotool({"mousemove", "60", "50", "mousedown", "1", "mousemove", "90", "70", "sleep", "0.2",
                             "mousemove", "400", "300", "sleep", "0.2", "mousemove", to_x, to_y, "sleep", "0.3",
                             "mousemove", to_x, std::to_string(window.y + window.height / 2 + 10), "sleep", "0.3",
                             "mouseup", "1"},
                            out));
        EXPECT_TRUE(shell_test::wait_until([&] { return said("dropped"); }, STEP_DEADLINE));
        ASSERT_NE(shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE), 0u);
        Json const sent = send_with(4, "drop");
        EXPECT_EQ(sent.value("message", ""), "drop");
        auto const paths = attachment_paths(sent);
        ASSERT_EQ(paths.size(), 1u) << sent.dump();
        EXPECT_TRUE(paths[0].ends_with("dropped file.txt")) << paths[0];
        EXPECT_EQ(test_support::file_text(paths[0]), "dropped file.txt\n");
    }
    // Attach… (the control after the message box) opens the file chooser; the location typed there is attached.
    {
        m_x.press(XK_Tab);
        m_x.press(XK_Return);
        // The web view's own file chooser, for an input that takes several files.
        ASSERT_NE(shell_test::focus_window_titled(m_x, "Select Files", STEP_DEADLINE), 0u) << "no file chooser";
        auto const chooser_gone = [&] {
            auto const open = m_x.windows_titled("Select Files");
            return std::ranges::none_of(open, [&](Window w) { return m_x.is_viewable(w); });
        };
        // Keys that reach the chooser before GTK has realised its location field are dropped (the path then
        // lacks its first characters), so the whole path is typed again while the chooser stays open. The
        // location entry may first take Return for its completion; the next one opens the file.
        for (int attempt = 0; attempt < 4 && !chooser_gone(); ++attempt) {
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+l", "ctrl+a", "type", "--delay", "20", picked.string()},
                                out));
            for (int press = 0; press < 2 && !chooser_gone(); ++press) {
                m_x.press(XK_Return);
                shell_test::wait_until(chooser_gone, 3s);
            }
        }
        ASSERT_TRUE(chooser_gone());
        ASSERT_NE(shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE), 0u);
        m_x.press(XK_Tab, true);
        Json const sent = send_with(5, "pick");
        auto const paths = attachment_paths(sent);
        ASSERT_EQ(paths.size(), 1u) << sent.dump();
        EXPECT_TRUE(paths[0].ends_with("picked.txt")) << paths[0];
        EXPECT_EQ(test_support::file_text(paths[0]), "picked.txt\n");
    }
    EXPECT_TRUE(shell_test::records_of(home(), "webview.navigation_blocked").empty()) << "a drop opened a file";
    EXPECT_EQ(shell_test::quit_through_tray(*kelvo, STEP_DEADLINE), 0);
}

TEST_F(AttachAndPlace, TheWindowComesBackWhereTheUserLeftIt)
{
    test_support::UmaskScope const umask(022);
    auto kelvo = start_kelvo("kelvo-first");
    ASSERT_NE(m_window, 0u);
    // The first start: the configured size, inside the screen's work area and centred in it.
    EXPECT_EQ(main_geometry(), (Geometry{320, 90, 1280, 900}));

    fs::path const out = m_root.path() / "tool";
    std::string const window = std::to_string(m_window);
    ASSERT_TRUE(xdotool({"windowmove", window, "150", "120", "windowsize", window, "1100", "700"}, out));
    Geometry const placed{150, 120, 1100, 700};
    ASSERT_TRUE(shell_test::wait_until([&] { return main_geometry() == placed; }, STEP_DEADLINE));
    auto const place_file = home() / std::string(logging::app_data_dir_name()) / "window-place.json";
    ASSERT_TRUE(shell_test::wait_until([&] {
        return shell_test::read_text(place_file) == R"({"x":150,"y":120,"width":1100,"height":700,"maximized":false})"
                                                    "\n";
    }, STEP_DEADLINE)) << shell_test::read_text(place_file);

    // A capture hides the window; cancelled, it comes back at the same place.
    ASSERT_TRUE(shell_test::press_alt(XK_k));
    shell_test::type_keys(m_x, "start_screenshot_capture");
    m_x.press(XK_Tab);
    m_x.press(XK_Tab);
    m_x.press(XK_Return);
    ASSERT_TRUE(shell_test::wait_until([&] {
        return !m_x.is_viewable(m_window) && !m_x.windows_titled(OVERLAY_TITLE).empty();
    }, STEP_DEADLINE));
    ASSERT_TRUE(shell_test::wait_until([&] {
        for (Window overlay : m_x.windows_titled(OVERLAY_TITLE))
            if (m_x.is_viewable(overlay))
                return true;
        return false;
    }, STEP_DEADLINE));
    m_x.press(XK_Escape);
    ASSERT_TRUE(shell_test::wait_until([&] { return m_x.is_viewable(m_window); }, STEP_DEADLINE));
    EXPECT_TRUE(shell_test::wait_until([&] { return main_geometry() == placed; }, 5s));
    EXPECT_EQ(main_geometry(), placed);
    EXPECT_EQ(shell_test::quit_through_tray(*kelvo, STEP_DEADLINE), 0);
    for (auto const& own : {place_file.parent_path(), home() / ".cache" / std::string(app_context::IDENTIFIER)}) {
        SCOPED_TRACE(own.string());
        EXPECT_EQ(test_support::paths_not_private(own), std::vector<std::string>{});
    }

    // Started again, it opens where it was.
    auto again = start_kelvo("kelvo-second");
    ASSERT_NE(m_window, 0u);
    EXPECT_EQ(main_geometry(), placed);
    EXPECT_EQ(shell_test::quit_through_tray(*again, STEP_DEADLINE), 0);

    // A place file that is no record gives the first start's place.
    test_support::write_file(place_file, R"({"x":150,"y":120,"width":"wide","height":700,"maximized":false})");
    auto third = start_kelvo("kelvo-third");
    ASSERT_NE(m_window, 0u);
    EXPECT_EQ(main_geometry(), (Geometry{320, 90, 1280, 900}));
    EXPECT_EQ(shell_test::quit_through_tray(*third, STEP_DEADLINE), 0);
}

// The first start on a small screen of its own: the window fits inside it.
TEST_F(AttachAndPlace, OnASmallScreenTheWindowOpensInsideIt)
{
    shell_test::SessionServer screen(
        "Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        m_root.path() / "small-screen");
    ASSERT_FALSE(screen.address().empty()) << "Xvfb did not start";
    std::string const display_name = ":" + screen.address();
    auto env = m_env;
    env["DISPLAY"] = display_name;
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, m_root.path() / "kelvo-small");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                             START_DEADLINE).is_null())
        << kelvo.standard_error();

    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    Geometry shown{};
    bool const found = shell_test::wait_until([&] {
        Window root = DefaultRootWindow(display);
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        bool seen = false;
        if (XQueryTree(display, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !seen; ++i) {
                char* name = nullptr;
                XWindowAttributes attributes{};
                if (XFetchName(display, children[i], &name) && name && std::string(name) == WINDOW_TITLE &&
                    XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
                    shown = {attributes.x, attributes.y, attributes.width, attributes.height};
                    seen = true;
                }
                if (name)
                    XFree(name);
            }
            if (children)
                XFree(children);
        }
        return seen;
    }, STEP_DEADLINE);
    XCloseDisplay(display);
    ASSERT_TRUE(found) << kelvo.standard_error();
    EXPECT_GE(shown.x, 0);
    EXPECT_GE(shown.y, 0);
    EXPECT_LE(shown.x + shown.width, 1280) << shown.width;
    EXPECT_LE(shown.y + shown.height, 800) << shown.height;
    EXPECT_EQ(shell_test::quit_through_tray(kelvo, STEP_DEADLINE), 0);
}

} // namespace attach_and_place_gui_test
