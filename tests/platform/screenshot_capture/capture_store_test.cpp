// The capture state: busy flag, the active slot, the monitor cache, and whose files a change deletes.
#include "platform/screenshot_capture/capture_store.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace sc = screenshot_capture;

namespace {

// Tests run against a real directory, because whose files a change deletes can only be judged on
// disk. GoogleTest builds a new fixture object for each test, so captures and files do not carry
// over from one test to the next.
class CaptureStoreTest : public ::testing::Test {
protected:
    // Both file names come from the session id, so captures that are to own different files need
    // different ids within a test.
    sc::ActiveCapture capture_with_files(std::string const& session, std::string const& monitor)
    {
        sc::ActiveCapture capture{.session_id = session, .raw_path = m_dir / (session + ".rgba"),
                                  .preview_path = m_dir / (session + ".jpg"), .selected_monitor_id = monitor};
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before the capture is handed to the store.
        std::ofstream(capture.raw_path) << "raw";
        std::ofstream(capture.preview_path) << "jpg";
        return capture;
    }
    static bool files_exist(sc::ActiveCapture const& capture)
    {
        return std::filesystem::exists(capture.raw_path) && std::filesystem::exists(capture.preview_path);
    }
    // Not the negation of files_exist: when just one of the two files is left, both helpers return
    // false, so a half-finished deletion fails either check.
    static bool files_gone(sc::ActiveCapture const& capture)
    {
        return !std::filesystem::exists(capture.raw_path) && !std::filesystem::exists(capture.preview_path);
    }

    test_support::TempDir m_dir{"capture-store"};
    sc::ScreenshotCaptureManager m_manager{nullptr};
};

TEST_F(CaptureStoreTest, BusyFlagIsTakenOnceUntilTheGuardGoes)
{
    {
        // The inner block bounds the life of the guard. A second request made while the first
        // guard lives gets an error at once instead of waiting.
        auto first = sc::acquire_busy(m_manager);
        ASSERT_TRUE(first);
        auto second = sc::acquire_busy(m_manager);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "A screenshot operation is already in progress.");
    }
    // Succeeds only because the closing brace above destroyed the first guard and so gave the flag
    // back.
    EXPECT_TRUE(sc::acquire_busy(m_manager));
}

TEST_F(CaptureStoreTest, HasCaptureCountsTheCacheAlone)
{
    // Comparing with false also fails when the call returns an error; a plain truth test would
    // only tell whether a value is present.
    EXPECT_EQ(sc::has_screenshot_capture(m_manager), false);
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, capture_with_files("1-0", "7")));
    EXPECT_EQ(sc::has_screenshot_capture(m_manager), true);
    EXPECT_EQ(sc::active_capture(m_manager).error(), "No screenshot capture is active.");
}

TEST_F(CaptureStoreTest, ReplacingTheActiveCaptureKeepsFilesOnlyWhileCached)
{
    auto cached = capture_with_files("1-0", "7");
    auto window = capture_with_files("1-1", "7");
    // The title is what sets this capture apart as a window capture. It names the same monitor as
    // the cached one, yet that cache entry must not protect its files, since the session and paths
    // differ.
    window.selected_window_title = "Editor";
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, cached));
    ASSERT_TRUE(sc::replace_active(m_manager, cached));
    ASSERT_TRUE(sc::replace_active(m_manager, window));
    EXPECT_TRUE(files_exist(cached)) << "the cache still uses them";
    // The window capture leaves the active slot here and nothing else refers to it, so its files
    // go. The earlier replacement took the cached capture out of the slot, but the cache still
    // held it.
    ASSERT_TRUE(sc::replace_active(m_manager, cached));
    EXPECT_TRUE(files_gone(window)) << "a replaced window capture is never cached";
}

// The cache keeps one capture per monitor id: storing 1-1 for monitor 7 drops 1-0 and deletes its
// files, while the lookup then returns 1-1.
TEST_F(CaptureStoreTest, CacheReplacesTheOlderCaptureOfAMonitorWithItsFiles)
{
    auto older = capture_with_files("1-0", "7");
    auto newer = capture_with_files("1-1", "7");
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, older));
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, newer));
    EXPECT_TRUE(files_gone(older));
    EXPECT_EQ(sc::cached_monitor_capture(m_manager, "7").value()->session_id, "1-1");
}

TEST_F(CaptureStoreTest, CleanupAllDeletesSharedFilesOnceAndEmptiesBoth)
{
    auto first = capture_with_files("1-0", "7");
    auto second = capture_with_files("1-1", "8");
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, first));
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, second));
    // Now the first capture sits in the cache and in the active slot with the same paths, the
    // second in the cache alone. Cleanup must succeed although it meets the first pair of files
    // twice.
    ASSERT_TRUE(sc::replace_active(m_manager, first));
    ASSERT_TRUE(sc::cleanup_all_captures(m_manager));
    EXPECT_TRUE(files_gone(first));
    EXPECT_TRUE(files_gone(second));
    EXPECT_EQ(sc::has_screenshot_capture(m_manager), false);
}

// A poisoned lock comes back as an error text. The two locks are poisoned one after the other to
// show which call depends on which.
TEST_F(CaptureStoreTest, PoisonedLocksAreReportedNotFatal)
{
    m_manager.monitor_cache.poison_for_test();
    EXPECT_EQ(sc::has_screenshot_capture(m_manager).error(), "screenshot monitor cache lock is poisoned");
    // Only the cache lock is poisoned at this point; the active slot is still readable and empty.
    EXPECT_FALSE(sc::has_active_screenshot_capture(m_manager));
    EXPECT_EQ(sc::cache_monitor_capture(m_manager, capture_with_files("1-0", "7")).error(),
              "screenshot monitor cache lock is poisoned");
    m_manager.active.poison_for_test();
    EXPECT_EQ(sc::active_capture(m_manager).error(), "screenshot state lock is poisoned");
    // Both locks are poisoned now, and the state lock's error is the one reported, so it takes
    // precedence over the cache's.
    EXPECT_EQ(sc::cleanup_all_captures(m_manager).error(), "screenshot state lock is poisoned");
}

// Display 7 has a cached capture and an active window capture, display 8 a cached one only. Asking
// for 7 or for no display gives the active 1-2, asking for 8 falls back to the cached 1-1, and 9
// matches neither.
TEST_F(CaptureStoreTest, CaptureForMonitorPrefersAWindowCaptureOnThatDisplay)
{
    auto display7 = capture_with_files("1-0", "7");
    auto display8 = capture_with_files("1-1", "8");
    auto window = capture_with_files("1-2", "7");
    window.selected_window_title = "Editor";
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, display7));
    ASSERT_TRUE(sc::cache_monitor_capture(m_manager, display8));
    ASSERT_TRUE(sc::replace_active(m_manager, window));

    struct Case {
        std::optional<std::string> monitor;
        std::string expected; // session id, or the error
    };
    for (auto const& [monitor, expected] : std::vector<Case>{
             {std::nullopt, "1-2"},
             {"7", "1-2"},
             {"8", "1-1"},
             {"9", "No screenshot capture is available for display 9."},
         }) {
        SCOPED_TRACE(monitor.value_or("(none)"));
        auto found = sc::capture_for_monitor(m_manager, monitor);
        // One column serves both outcomes: the session id is compared on success, the error text
        // on failure.
        EXPECT_EQ(found ? found->session_id : found.error(), expected);
    }
}

TEST(CaptureMetadata, KeysInOrderAndNullTitleForAMonitor)
{
    // The mode, the window title and the file paths are left unset, so the output shows the
    // defaults: mode "region" and a null title. The paths do not appear in it.
    sc::ActiveCapture capture{.session_id = "5-0", .selected_monitor_id = "7",
                              .monitors = {{.id = "7", .name = "Screen", .x = -10, .y = 0, .width = 30, .height = 20,
                                            .scale_factor = 1.5F}},
                              .source_width = 30, .source_height = 20, .preview_width = 30, .preview_height = 20};
    // Comparing the whole text pins the key order and the explicit null, which a field-by-field
    // check would miss. The scale 1.5 is exact in binary, so it prints without rounding digits.
    EXPECT_EQ(capture.metadata().dump(),
              R"({"sessionId":"5-0","mode":"region","sourceWidth":30,"sourceHeight":20,"previewWidth":30,)"
              R"("previewHeight":20,"selectedMonitorId":"7","selectedWindowTitle":null,"monitors":[{"id":"7",)"
              R"("name":"Screen","x":-10,"y":0,"width":30,"height":20,"scaleFactor":1.5}]})");
}

} // namespace
