// Capture sessions against a fake shell and facility: what a start, switch, window capture, finish and cancel
// ask of the shell and in which order, the busy flag, aborts, the cache, and which scratch files remain.
#include "platform/screenshot_capture/capture_session.h"

#include "capture_fakes.h"
#include "platform/screenshot_capture/capture_files.h"
#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/finish_capture.h"
#include "platform/screenshot_capture/monitor_switch.h"
#include "platform/screenshot_capture/overlays.h"
#include "platform/screenshot_capture/window_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <stdlib.h>
#include <unistd.h>

namespace sc = screenshot_capture;
using capture_test::display;
using capture_test::FakeFacility;
using capture_test::FakeShell;

namespace {

class CaptureSessionTest : public ::testing::Test {
public:
    // Both monitors get images of different size and shade, so a test can tell from the pixels
    // which capture it was given.
    CaptureSessionTest()
    {
        m_facility->displays = two_monitors();
        m_facility->display_images["11"] = capture_test::solid_image(64, 48, 10);
        m_facility->display_images["22"] = capture_test::solid_image(32, 24, 200);
        // What GDK tells of RandR monitors without an output: one display over the whole screen. The overlays
        // must not follow it.
        m_shell.displays = {{.x = 0, .y = 0, .width = 96, .height = 48, .scale_factor = 1.0}};
        // x 70.4 lies on monitor 22, which covers 64 up to 96, so a start selects 22 and not the
        // primary monitor 11.
        m_shell.cursor = {{70.4, 3.0}};
        ::setenv("HOME", m_home.path().c_str(), 1);
    }

    static std::vector<capture_test::FacilityDisplay> two_monitors()
    {
        // Position and size are physical pixels. At scale 2 the logical place of this monitor is x
        // 64 / 2 = 32 and its logical width 32 / 2 = 16.
        auto right = display("22", 64, 0, 32, 24);
        right.scale_factor = 2.0;
        return {display("11", 0, 0, 64, 48, true), right};
    }

    // Names only, and sorted because directory order is unspecified. A folder that does not exist
    // yet counts as empty. The tests reckon with two files per capture, so two monitors give four.
    std::vector<std::filesystem::path> scratch_files() const
    {
        std::vector<std::filesystem::path> files;
        auto folder = m_scratch / sc::SCRATCH_FOLDER_NAME;
        if (!std::filesystem::exists(folder))
            return files;
        for (auto const& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path().filename());
        std::ranges::sort(files);
        return files;
    }
    // Prefixes choose how wide to look: "show:" takes in main, "show:screenshot_capture" just the
    // overlays.
    std::vector<std::string> requests_matching(std::string_view prefix)
    {
        std::vector<std::string> out;
        for (auto const& line : m_shell.requests())
            if (line.starts_with(prefix))
                out.push_back(line);
        return out;
    }
    // Clears the log so that a test sees only what follows the start. The ASSERT leaves this
    // helper alone, so after a failure the calling test still runs on.
    void start_session()
    {
        auto started = sc::begin_screenshot_capture(m_shell, m_manager, true);
        ASSERT_TRUE(started) << started.error();
        m_shell.clear_log();
    }

    // A start on its own thread, stopped inside its first monitor grab until m_release is set.
    std::future<std::expected<void, std::string>> start_held_at_first_grab()
    {
        // std::function needs a copyable callable, and a plain future cannot be copied, hence the
        // shared future here and the promise in a shared_ptr below. get_future works once per
        // promise, so a test can hold one start.
        auto released = m_release.get_future().share();
        auto grabbing = std::make_shared<std::promise<void>>();
        auto grabbed = grabbing->get_future();
        m_facility->before_capture = [released, grabbing, first = std::make_shared<std::atomic<bool>>(true)](
                                         std::string const&) {
            // exchange returns true a single time, so later grabs pass straight through. A second
            // set_value on the promise would throw.
            if (first->exchange(false)) {
                grabbing->set_value();
                released.wait();
            }
        };
        // The async policy forces a thread of its own. A deferred start would not run until get(),
        // and the wait below would never end.
        auto running =
            std::async(std::launch::async, [this] { return sc::begin_screenshot_capture(m_shell, m_manager, true); });
        // On return the start is certainly inside its first grab. The test must set m_release
        // before it drops the returned future, whose destructor waits for the thread to finish.
        grabbed.wait();
        return running;
    }

    test_support::TempDir m_scratch{"capture-scratch"};
    // The constructor points HOME here, so saved screenshots land in this folder and not in the
    // user's own home.
    test_support::TempDir m_home{"capture-home"};
    std::shared_ptr<FakeFacility> m_facility = std::make_shared<FakeFacility>();
    // Must be declared after m_facility and m_scratch, because members are initialised in order
    // and this one uses both. The settle times are zero so that the tests do not wait.
    sc::ScreenshotCaptureManager m_manager{m_facility, sc::CaptureTimings{.main_window_settle = std::chrono::milliseconds(0),
                                                                          .overlay_settle = std::chrono::milliseconds(0)},
                                           m_scratch.path()};
    FakeShell m_shell;
    std::promise<void> m_release;
};

TEST_F(CaptureSessionTest, StartHidesMainCapturesEveryMonitorAndShowsOneOverlayEach)
{
    ASSERT_TRUE(sc::begin_screenshot_capture(m_shell, m_manager, true));

    auto const requests = m_shell.requests();
    ASSERT_FALSE(requests.empty());
    // The main window has to go before any overlay is built, and Escape is claimed last, when the
    // overlays are already up.
    EXPECT_EQ(requests.front(), "hide:main");
    EXPECT_EQ(requests_matching("build:"),
              (std::vector<std::string>{"build:screenshot_capture_11", "build:screenshot_capture_22"}));
    // The shell is given physical pixels here, 64,0 and 32x24, while the build settings checked
    // below are in logical units.
    EXPECT_EQ(requests_matching("position:screenshot_capture_22"),
              std::vector<std::string>{"position:screenshot_capture_22:64,0"});
    EXPECT_EQ(requests_matching("size:screenshot_capture_22"),
              std::vector<std::string>{"size:screenshot_capture_22:32x24"});
    EXPECT_EQ(requests.back(), "register:Escape");
    EXPECT_TRUE(requests_matching("list_displays").empty()) << "overlays go where the capture found the monitors";
    for (auto const& built : m_shell.built()) {
        EXPECT_EQ(built.title, "Kelvo Screenshot");
        EXPECT_FALSE(built.decorations || built.visible || built.resizable || built.shadow);
        EXPECT_TRUE(built.always_on_top && built.skip_taskbar && built.focused);
        if (built.label == "screenshot_capture_22") {
            EXPECT_EQ(built.url, "index.html?kelvo-window=screenshot-capture&monitor-id=22");
            EXPECT_EQ(built.x, 32.0) << "logical units on a display of scale 2";
            EXPECT_EQ(built.width, 16.0);
        }
    }
    auto state = sc::get_screenshot_capture_state(m_manager, std::nullopt);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["selectedMonitorId"], "22") << "the monitor under the pointer";
    EXPECT_EQ((*state)["monitors"].size(), 2U);
    EXPECT_EQ(scratch_files().size(), 4U);
    EXPECT_TRUE(m_manager.escape_registered);
    // The busy flag covers the start itself, not the open session; otherwise no later switch or
    // finish could run.
    EXPECT_FALSE(m_manager.busy);
    // A successful start tells the main window nothing.
    EXPECT_TRUE(m_shell.event_names().empty());
}

TEST_F(CaptureSessionTest, ScratchFilesArePrivate)
{
    start_session();
    auto folder = m_scratch / sc::SCRATCH_FOLDER_NAME;
    // The mask drops the file type and special bits, so the comparison is about the access bits
    // alone: 0700 for the folder, 0600 for the files.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    for (auto const& name : scratch_files()) {
        EXPECT_EQ(std::filesystem::status(folder / name).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        if (name.extension() == ".rgba") {
            // Raw files are bare RGBA without a header: 64 * 48 * 4 = 12288 bytes for monitor 11
            // and 32 * 24 * 4 = 3072 for monitor 22.
            EXPECT_TRUE(std::filesystem::file_size(folder / name) == 64U * 48 * 4
                        || std::filesystem::file_size(folder / name) == 32U * 24 * 4);
        }
    }
}

TEST_F(CaptureSessionTest, AScratchFolderThatIsALinkIsRefused)
{
    test_support::TempDir elsewhere{"capture-elsewhere"};
    // The link is put in place before the first start, where the scratch folder would be created.
    // The start must fail instead of writing captures through it.
    std::filesystem::create_directory_symlink(elsewhere.path(), m_scratch / sc::SCRATCH_FOLDER_NAME);
    auto started = sc::begin_screenshot_capture(m_shell, m_manager, true);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("create screenshot temp directory failed: ")) << started.error();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(CaptureSessionTest, StartWithoutHidingKeepsTheMainWindowAndRestoresItAtTheEnd)
{
    ASSERT_TRUE(sc::begin_screenshot_capture(m_shell, m_manager, false));
    EXPECT_TRUE(requests_matching("hide:main").empty());
    m_shell.clear_log();
    // Ending the session restores main even though the start never hid it.
    ASSERT_TRUE(sc::cancel_screenshot_capture_session(m_shell, m_manager));
    EXPECT_EQ(requests_matching("unminimize:main").size(), 1U);
}

TEST_F(CaptureSessionTest, SecondStartReusesTheOpenSession)
{
    start_session();
    ASSERT_TRUE(sc::begin_screenshot_capture(m_shell, m_manager, true));
    // Still the two grabs of the first start: the second one shows the overlays that are already
    // open and takes no new pictures.
    EXPECT_EQ(m_facility->display_captures(), 2);
    EXPECT_TRUE(requests_matching("build:").empty());
    EXPECT_TRUE(requests_matching("hide:main").empty());
    EXPECT_EQ(requests_matching("show:screenshot_capture").size(), 2U);
    EXPECT_TRUE(requests_matching("register:").empty()) << "Escape is still ours";
}

TEST_F(CaptureSessionTest, StartWhileAnotherRunsFailsWithoutTouchingItsFiles)
{
    auto running = start_held_at_first_grab();
    // Runs on the test's thread while the first start is held in its grab, so it is certain to
    // meet the busy flag.
    auto second = sc::start_screenshot_capture(m_shell, m_manager, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "A screenshot operation is already in progress.");
    EXPECT_EQ(second.error().code, "screenshot.capture_failed");
    m_release.set_value();
    ASSERT_TRUE(running.get());
    // Four files show that the refused start did not clean up after itself in the folder the
    // running start was using.
    EXPECT_EQ(scratch_files().size(), 4U);
    // Aborted starts send screenshot:capture-error, but a refusal as busy must not, or the main
    // window would hear of an error while the first start goes on.
    EXPECT_TRUE(m_shell.event_names().empty());
}

TEST_F(CaptureSessionTest, CancelDuringAStartMakesItUndoEverything)
{
    auto running = start_held_at_first_grab();
    // The cancel does not wait for the start and is not refused as busy. The start finds out after
    // its grab returns and then removes what it had made.
    ASSERT_TRUE(sc::cancel_screenshot_capture_session(m_shell, m_manager));
    m_release.set_value();
    auto started = running.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Screenshot capture was cancelled.");
    EXPECT_TRUE(scratch_files().empty());
    EXPECT_EQ(sc::has_screenshot_capture(m_manager), false);
    EXPECT_TRUE(requests_matching("build:").empty()) << "no overlay appears after the cancel";
    // Counts the cancel and the aborted start together; both happen within this log, which was
    // never cleared.
    EXPECT_EQ(requests_matching("show:main").size(), 2U);
    // The events come once in all, so the aborted start adds none to those of the cancel.
    EXPECT_EQ(m_shell.event_names(),
              (std::vector<std::string>{"main screenshot:capture-cancelled", "main screenshot:capture-settled"}));
    EXPECT_FALSE(m_manager.busy);
}

TEST_F(CaptureSessionTest, AbortsRestoreTheMainWindowAndLeaveNoFiles)
{
    // arrange breaks one thing just before the start; overlays_closed tells whether the start got
    // far enough to have overlays to close.
    struct Case {
        std::string name;
        std::function<void(CaptureSessionTest&)> arrange;
        std::string error;
        bool overlays_closed;
    };
    std::vector<Case> const cases{
        {"one monitor fails", [](CaptureSessionTest& t) { t.m_facility->display_images["22"] = std::unexpected(std::string("gone")); },
         "Screenshot capture failed: gone", false},
        {"no main window", [](CaptureSessionTest& t) { (void)t.m_shell.close_window("main"); },
         "Kelvo main window was not found before screenshot capture.", false},
        {"overlay build", [](CaptureSessionTest& t) { t.m_shell.failures["build:screenshot_capture_22"] = "no window"; },
         "create screenshot overlay failed: no window", true},
        {"no display", [](CaptureSessionTest& t) { t.m_facility->displays.clear(); },
         "No display is available for screenshot capture.", false},
        {"overlay", [](CaptureSessionTest& t) { t.m_shell.failures["show:screenshot_capture_22"] = "refused"; },
         "show screenshot overlay failed: refused", true},
    };
    // All cases share one fixture, so each round first undoes what the previous arrange changed.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSessionTest& t = *this;
        t.m_shell.failures.clear();
        t.m_facility->displays = two_monitors();
        t.m_facility->display_images["22"] = capture_test::solid_image(32, 24, 200);
        // The "no main window" case closes main for good; building it again puts the label back.
        // The log is cleared afterwards, so this build is not seen as part of the start.
        if (!t.m_shell.window_exists("main"))
            (void)t.m_shell.build_window({.label = "main"});
        t.m_shell.clear_log();
        c.arrange(t);
        auto started = sc::start_screenshot_capture(t.m_shell, t.m_manager, true);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error);
        EXPECT_TRUE(t.scratch_files().empty());
        EXPECT_EQ(sc::has_screenshot_capture(t.m_manager), false);
        EXPECT_FALSE(t.m_manager.busy);
        // An abort is reported to the main window by exactly one event.
        EXPECT_EQ(t.m_shell.event_names(), std::vector<std::string>{"main screenshot:capture-error"});
        // Overlays are closed only where one had been built. In "overlay build" the overlay of
        // monitor 11 already exists when that of 22 fails, so it must go too.
        EXPECT_EQ(t.requests_matching("close:screenshot_capture").empty(), !c.overlays_closed);
    }
}

TEST_F(CaptureSessionTest, PermissionFailureRestoresTheMainWindowOnceMore)
{
    // The failure is recognised by its text: "Access denied" counts as a missing permission,
    // unlike "gone" in the abort cases, which becomes a plain capture failure.
    m_facility->display_images["11"] = std::unexpected(std::string("Access denied"));
    auto started = sc::start_screenshot_capture(m_shell, m_manager, true);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is_permission_required());
    EXPECT_EQ(requests_matching("show:main").size(), 2U);
}

TEST_F(CaptureSessionTest, CancelClosesOverlaysRestoresMainAndSettles)
{
    // Cancelling without a session is a success that does nothing, so callers need not check
    // first.
    EXPECT_TRUE(sc::cancel_screenshot_capture_session(m_shell, m_manager));
    EXPECT_TRUE(m_shell.event_names().empty()) << "nothing to cancel";
    start_session();
    ASSERT_TRUE(sc::cancel_screenshot_capture_session(m_shell, m_manager));
    EXPECT_TRUE(scratch_files().empty());
    auto const requests = m_shell.requests();
    // Escape is given back first, before the overlays close, and focus returns to main as the last
    // step.
    EXPECT_EQ(requests.front(), "unregister:Escape");
    EXPECT_EQ(requests_matching("close:").size(), 2U);
    EXPECT_EQ(requests.back(), "focus:main");
    auto const events = m_shell.events();
    ASSERT_EQ(events.size(), 2U);
    // Order matters to a listener: cancelled comes first and without a payload, then settled with
    // the reason.
    EXPECT_EQ(events[0].first, "main screenshot:capture-cancelled");
    EXPECT_TRUE(events[0].second.is_null());
    EXPECT_EQ(events[1].first, "main screenshot:capture-settled");
    EXPECT_EQ(events[1].second.dump(), R"({"reason":"cancelled"})");
}

TEST_F(CaptureSessionTest, SwitchToACachedMonitorCapturesNothing)
{
    start_session();
    auto switched = sc::switch_screenshot_monitor(m_shell, m_manager, "11");
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ((*switched)["selectedMonitorId"], "11");
    // The count is still that of the start, which grabbed both monitors up front. As nothing is
    // grabbed now, no overlay has to be hidden either.
    EXPECT_EQ(m_facility->display_captures(), 2);
    EXPECT_EQ(scratch_files().size(), 4U) << "both captures stay cached";
    EXPECT_TRUE(requests_matching("hide:").empty());
}

TEST_F(CaptureSessionTest, SwitchToAnUncachedMonitorCapturesAndCachesIt)
{
    start_session();
    // Added after the start, so the session has no capture of it and the switch must grab it now.
    m_facility->displays.push_back(display("33", 96, 0, 16, 16));
    m_facility->display_images["33"] = capture_test::solid_image(16, 16);
    m_shell.displays.push_back({.x = 96, .y = 0, .width = 16, .height = 16});
    auto switched = sc::switch_screenshot_monitor(m_shell, m_manager, "33");
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ((*switched)["selectedMonitorId"], "33");
    // Both open overlays are hidden for the grab; a switch to a cached monitor hides none.
    EXPECT_EQ(requests_matching("hide:screenshot_capture").size(), 2U);
    EXPECT_EQ(requests_matching("build:"), std::vector<std::string>{"build:screenshot_capture_33"});
    // Four files from the start plus two for the new monitor: the earlier captures stay available
    // for switching back.
    EXPECT_EQ(scratch_files().size(), 6U);
    // The outer value says that the lookup worked, the optional inside it whether the monitor has
    // an entry.
    EXPECT_TRUE(sc::cached_monitor_capture(m_manager, "33").value());
}

TEST_F(CaptureSessionTest, FailedSwitchShowsThePreviousOverlayAgain)
{
    start_session();
    m_facility->displays.push_back(display("33", 96, 0, 16, 16));
    // A text that mentions permission is replaced by the fixed permission message instead of being
    // passed on.
    m_facility->display_images["33"] = std::unexpected(std::string("permission revoked"));
    auto switched = sc::switch_screenshot_monitor(m_shell, m_manager, "33");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), sc::PERMISSION_TEXT);
    // The overlays were hidden for the grab, so the one of the selected monitor has to come back
    // or the user would face a session without a window.
    EXPECT_EQ(requests_matching("show:").back(), "show:screenshot_capture_22");
    EXPECT_EQ(sc::active_capture(m_manager)->selected_monitor_id, "22");
    EXPECT_FALSE(m_manager.busy);
}

TEST_F(CaptureSessionTest, SwitchWhoseOverlayFailsDropsTheNewCaptureAndItsCacheEntry)
{
    start_session();
    m_facility->displays.push_back(display("33", 96, 0, 16, 16));
    m_facility->display_images["33"] = capture_test::solid_image(16, 16);
    // Fails after the grab succeeded, so the new capture already exists and must be taken back.
    m_shell.failures["build:screenshot_capture_33"] = "no more windows";
    auto switched = sc::switch_screenshot_monitor(m_shell, m_manager, "33");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "create screenshot overlay failed: no more windows");
    EXPECT_EQ(sc::cached_monitor_capture(m_manager, "33").value(), std::nullopt);
    // Unlike a failed grab, which keeps monitor 22 active, a failed overlay leaves no active
    // capture.
    EXPECT_EQ(sc::active_capture(m_manager).error(), "No screenshot capture is active.");
    EXPECT_EQ(scratch_files().size(), 4U) << "the new files are gone, the session's first two stay";
    EXPECT_EQ(m_shell.event_names().back(), "main screenshot:capture-error");
}

TEST_F(CaptureSessionTest, WindowListKeepsOnlyOtherApplicationsWindowsWorthOffering)
{
    // The own process id is how the application's own windows are told apart and left out.
    auto const own = static_cast<std::uint32_t>(::getpid());
    auto window = [](std::string id, std::uint32_t pid, std::string title, std::uint32_t w, std::uint32_t h) {
        return sc::FacilityWindow{.id = std::move(id), .pid = pid, .minimised = false, .title = std::move(title),
                                  .app_name = " Editor ", .x = 5, .y = 6, .width = w, .height = h};
    };
    // One window per reason to leave it out: own process, 79 wide, 59 high, blank title, and
    // minimised for id 6. Id 2 is exactly 80 by 60, which is still accepted, and its title and
    // application name come back trimmed.
    m_facility->windows = {window("1", own, "Kelvo", 800, 600),  window("2", 42, "  Notes  ", 80, 60),
                           window("3", 42, "narrow", 79, 60),    window("4", 42, "low", 80, 59),
                           window("5", 42, " \t ", 800, 600),    window("6", 42, "hidden", 800, 600)};
    m_facility->windows[5].minimised = true;
    auto listed = sc::list_screenshot_windows(m_shell, m_manager);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump(),
              R"([{"id":"2","appName":"Editor","title":"Notes","x":5,"y":6,"width":80,"height":60}])");

    m_facility->windows.clear();
    // The list is cut at 100 entries and keeps the facility's order, so the last one is id 99 and
    // ids 100 to 149 are dropped.
    for (int i = 0; i < 150; ++i)
        m_facility->windows.push_back(window(std::to_string(i), 42, "w", 100, 100));
    listed = sc::list_screenshot_windows(m_shell, m_manager);
    ASSERT_EQ(listed->size(), 100U);
    EXPECT_EQ((*listed)[99]["id"], "99");
}

// A listed window list takes the next Escape: every overlay is told to close it, once; picking a window, a
// cancel or a new session leave no list for Escape to close.
TEST_F(CaptureSessionTest, AListedWindowListIsClosedByTheNextEscapeOnly)
{
    EXPECT_FALSE(sc::close_screenshot_window_list(m_shell, m_manager)) << "no list shown yet";
    start_session();
    ASSERT_TRUE(sc::list_screenshot_windows(m_shell, m_manager));
    m_shell.clear_log();
    // Returns true when there was a list to close, which tells the caller that this Escape is used
    // up.
    EXPECT_TRUE(sc::close_screenshot_window_list(m_shell, m_manager));
    // The event goes to the overlays by label, not to main and not as a broadcast.
    auto const events = m_shell.event_names();
    EXPECT_EQ(events, (std::vector<std::string>{"screenshot_capture_11 screenshot:close-window-list",
                                                "screenshot_capture_22 screenshot:close-window-list"}));
    EXPECT_FALSE(sc::close_screenshot_window_list(m_shell, m_manager)) << "the next Escape cancels";

    struct Row {
        char const* name;
        std::function<void()> ends_the_list;
    };
    Row const rows[] = {
        {"a window picked", [&] { (void)sc::capture_screenshot_window(m_shell, m_manager, "404", std::nullopt); }},
        {"the capture cancelled", [&] { ASSERT_TRUE(sc::cancel_screenshot_capture_session(m_shell, m_manager)); }},
    };
    // The cancel row must come last, since it ends the session that the first row works with.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sc::list_screenshot_windows(m_shell, m_manager));
        row.ends_the_list();
        EXPECT_FALSE(sc::close_screenshot_window_list(m_shell, m_manager));
    }
    // Listing works without a session too. The list left open here must not carry over into the
    // session started next.
    ASSERT_TRUE(sc::list_screenshot_windows(m_shell, m_manager));
    start_session();
    EXPECT_FALSE(sc::close_screenshot_window_list(m_shell, m_manager)) << "a new session starts without a list";
}

TEST_F(CaptureSessionTest, WindowCaptureBecomesActiveOnTheSameDisplayAndIsSavedWhole)
{
    start_session();
    // Marked as minimised on purpose: the list would leave it out, but a capture by id still takes
    // it.
    m_facility->windows = {{.id = "900", .pid = 42, .minimised = true, .title = "  Notes ", .app_name = "notes",
                            .x = 0, .y = 0, .width = 30, .height = 20}};
    m_facility->window_images["900"] = capture_test::solid_image(30, 20, 99);
    auto captured = sc::capture_screenshot_window(m_shell, m_manager, "900", std::nullopt);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ((*captured)["mode"], "window");
    // The title is kept as the facility gave it, spaces included, while the window list trims it.
    EXPECT_EQ((*captured)["selectedWindowTitle"], "  Notes ");
    // Without a display id the window capture goes to the display that was active, monitor 22, and
    // replaces its capture there.
    EXPECT_EQ((*captured)["selectedMonitorId"], "22");
    EXPECT_EQ(sc::capture_for_monitor(m_manager, "22")->mode, sc::CaptureMode::Window);
    // The window adds two files to the four of the monitors, which stay until the session ends.
    EXPECT_EQ(scratch_files().size(), 6U);

    // The empty selection would be refused for a region capture. In window mode it is ignored and
    // the whole 30 by 20 image is saved.
    auto finished = sc::finish_screenshot_capture(m_shell, m_manager, {}, sc::FinishAction::Confirm, std::nullopt);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ((*finished)["width"], 30);
    EXPECT_EQ((*finished)["height"], 20);
    EXPECT_TRUE(scratch_files().empty());
}

TEST_F(CaptureSessionTest, WindowGoneBetweenListAndCaptureKeepsTheSession)
{
    start_session();
    auto captured = sc::capture_screenshot_window(m_shell, m_manager, "404", std::nullopt);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), "The selected window is no longer available.");
    // The overlay of the active display is shown again after the failure, so the user can pick
    // another window.
    EXPECT_EQ(requests_matching("show:").back(), "show:screenshot_capture_22");
    // A display id without a capture gives an error of its own, even though the window is missing
    // as well.
    EXPECT_EQ(sc::capture_screenshot_window(m_shell, m_manager, "404", "77").error(),
              "No screenshot capture is available for display 77.");
}

TEST_F(CaptureSessionTest, ConfirmSavesTheCropAndEndsTheSession)
{
    start_session();
    // Drawn from the lower right corner: 10 - 6 = 4 and 8 - 4 = 4, so the crop starts at 4,4 and
    // measures 6 by 4.
    auto finished = sc::finish_screenshot_capture(m_shell, m_manager, {.x = 10, .y = 8, .width = -6, .height = -4},
                                                  sc::FinishAction::Confirm, std::nullopt);
    ASSERT_TRUE(finished) << finished.error();
    std::filesystem::path const saved = (*finished)["path"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), m_home.path() / ".kelvo-enterprise" / "attachments" / "screenshots");
    EXPECT_TRUE(saved.filename().string().starts_with("screenshot-"));
    EXPECT_EQ(saved.extension(), ".png");
    EXPECT_EQ((*finished)["mimeType"], "image/png");
    EXPECT_EQ((*finished)["sizeBytes"], std::filesystem::file_size(saved));
    EXPECT_EQ((*finished)["width"], 6);
    EXPECT_EQ((*finished)["height"], 4);
    // The JSON type keeps insertion order, so this checks the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (auto const& [key, value] : finished->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "mimeType", "sizeBytes", "width", "height"}));
    EXPECT_TRUE(scratch_files().empty());
    EXPECT_EQ(m_shell.event_names(),
              (std::vector<std::string>{"main screenshot:capture-completed", "main screenshot:capture-settled"}));
    // The listener of the completed event gets the same object that the call returns.
    EXPECT_EQ(m_shell.events()[0].second, *finished);
    EXPECT_EQ(m_shell.requests().front(), "unregister:Escape");
    EXPECT_EQ(m_shell.requests().back(), "focus:main");

    ASSERT_TRUE(sc::discard_screenshot_attachment(saved.string()));
    EXPECT_FALSE(std::filesystem::exists(saved));
    // The file is gone by now, so the second discard fails while resolving the path and not with
    // the refusal for files outside the folder.
    EXPECT_TRUE(sc::discard_screenshot_attachment(saved.string()).error().starts_with(
        "resolve screenshot attachment failed: "));
}

TEST_F(CaptureSessionTest, CopyPutsTheCropOnTheClipboardAndOnlySettles)
{
    start_session();
    auto finished = sc::finish_screenshot_capture(m_shell, m_manager, {.x = 0, .y = 0, .width = 2, .height = 2},
                                                  sc::FinishAction::Copy, std::nullopt);
    ASSERT_TRUE(finished) << finished.error();
    // A copy has no file to describe, so the answer is null and no completed event is sent.
    EXPECT_TRUE(finished->is_null());
    // Two by two pixels of four bytes each, so 16 bytes.
    EXPECT_EQ(m_shell.clipboard().size(), 2U * 2 * 4);
    EXPECT_EQ(m_shell.clipboard()[0], 200) << "the active capture is monitor 22's";
    EXPECT_EQ(m_shell.event_names(), std::vector<std::string>{"main screenshot:capture-settled"});
}

TEST_F(CaptureSessionTest, FailedFinishLeavesTheSessionAsItWas)
{
    start_session();
    struct Case {
        std::string name;
        sc::ScreenshotSelection selection;
        sc::FinishAction action;
        std::string error;
    };
    std::filesystem::create_directories(m_home.path() / ".kelvo-enterprise" / "attachments");
    // A regular file takes the place of the output folder, so creating the directory must fail.
    std::ofstream(m_home.path() / ".kelvo-enterprise" / "attachments" / "screenshots") << "in the way";
    // Uses the general kind, so the failure applies to a clipboard request of any size.
    m_shell.failures["clipboard"] = "no owner";
    // One session serves all three cases, so each failure has to leave it usable for the next. The
    // copy meets the clipboard error and not the blocked folder, which it does not need.
    for (auto const& c : std::vector<Case>{
             {"one pixel wide", {.x = 3, .y = 3, .width = 1, .height = 10}, sc::FinishAction::Confirm,
              "Select an area before confirming the screenshot."},
             {"output folder blocked", {.x = 0, .y = 0, .width = 5, .height = 5}, sc::FinishAction::Confirm,
              "create screenshot output directory failed: "},
             {"clipboard refused", {.x = 0, .y = 0, .width = 5, .height = 5}, sc::FinishAction::Copy,
              "Copy screenshot to clipboard failed: no owner"},
         }) {
        SCOPED_TRACE(c.name);
        auto finished = sc::finish_screenshot_capture(m_shell, m_manager, c.selection, c.action, std::nullopt);
        ASSERT_FALSE(finished);
        // Compares the beginning only, because the blocked folder's message ends in text from the
        // system.
        EXPECT_TRUE(finished.error().starts_with(c.error)) << finished.error();
        EXPECT_EQ(scratch_files().size(), 4U);
        EXPECT_TRUE(sc::active_capture(m_manager));
        EXPECT_TRUE(m_shell.event_names().empty());
        EXPECT_FALSE(m_manager.busy);
    }
}

TEST_F(CaptureSessionTest, DiscardRefusesEverythingButFilesDirectlyInTheOutputFolder)
{
    auto const folder = m_home.path() / ".kelvo-enterprise" / "attachments" / "screenshots";
    // The folder has not been created yet, so the error is about the output directory itself and
    // not about the file.
    EXPECT_TRUE(sc::discard_screenshot_attachment((folder / "a.png").string())
                    .error()
                    .starts_with("resolve screenshot output directory failed: "));
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "b.png") << "x";
    std::ofstream(m_home.path() / "c.png") << "x";
    // The link lies directly in the output folder but leads out of it, so the decision has to rest
    // on the resolved path.
    std::filesystem::create_symlink(m_home.path() / "c.png", folder / "link.png");
    // The last path goes up four levels from sub, through screenshots, attachments and the
    // application folder to the home folder, and so names the same c.png. The first is a real file
    // inside the folder, but one level too deep.
    for (auto const& path : {folder / "sub" / "b.png", m_home.path() / "c.png", folder / "link.png",
                             folder / "sub" / ".." / ".." / ".." / ".." / "c.png"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(sc::discard_screenshot_attachment(path.string()).error(),
                  "refusing to discard a file outside the screenshot output directory");
    }
    // Three of the four refused paths lead to this file, so it must have survived them all.
    EXPECT_TRUE(std::filesystem::exists(m_home.path() / "c.png"));
}

TEST_F(CaptureSessionTest, PreviewAnswersTheJpegOfTheAskedCapture)
{
    start_session();
    // Without an id the active capture answers, here monitor 22.
    auto active = sc::get_screenshot_preview(m_manager, std::nullopt);
    ASSERT_TRUE(active) << active.error();
    // The three bytes with which a JPEG stream begins.
    EXPECT_EQ(active->substr(0, 3), std::string("\xFF\xD8\xFF"));
    // The monitors differ in size and shade, so equal previews would mean that the id was ignored.
    EXPECT_NE(*sc::get_screenshot_preview(m_manager, "11"), *active);
    EXPECT_EQ(sc::get_screenshot_preview(m_manager, "5").error(), "No screenshot capture is available for display 5.");
}

TEST_F(CaptureSessionTest, EscapeIsRegisteredOnceAndOnlyOurOwnIsUnregistered)
{
    // Another program may already hold the key. The session must start all the same, just without
    // the shortcut.
    m_shell.failures["register"] = "taken";
    start_session();
    EXPECT_FALSE(m_manager.escape_registered);
    ASSERT_TRUE(sc::cancel_screenshot_capture_session(m_shell, m_manager));
    // Unregistering follows the escape_registered flag, so a key this session never got is not
    // released.
    EXPECT_TRUE(requests_matching("unregister:").empty());
}

} // namespace
