#include "app/run/context_thread.h"
#include "app/run/desktop_app.h"
#include "app/run/startup_housekeeping.h"
#include "app/run/subsystem_hooks.h"

#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "shell/support/log_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pthread.h>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

TEST(ToastActivation, CountsOnlyTheExactArgumentAfterTheProgramName)
{
    struct Row {
        std::vector<std::string> args;
        bool activation;
    };
    std::vector<Row> rows {
        { { "kelvo", "--kelvo-toast-activation" }, true },
        { { "kelvo", "--x", "--kelvo-toast-activation", "y" }, true },
        { { "--kelvo-toast-activation" }, false },
        { { "kelvo", "--kelvo-toast-activation=1" }, false },
        { { "kelvo", "x--kelvo-toast-activation" }, false },
        { { "kelvo" }, false },
        { {}, false },
    };
    // Without a bus the activation server cannot start, which ends the activation-only mode at once.
    char const* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string const saved_address = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-startup-test-bus", 1);
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        EXPECT_EQ(subsystem_hooks::run_activation_only_if_requested(row.args, "com.kelvo.desktop"), row.activation);
    }
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(RetiredPreviewCache, IsRemovedWithItsContentsAndReportedOnce)
{
    shell_test::TempFolder home("kelvo-retired-cache");
    shell_test::ScopedHome scoped(home.path());
    fs::path app_home = home.path() / "app-home";
    fs::path cache = startup_housekeeping::retired_preview_cache(app_home);
    EXPECT_EQ(cache, app_home / "data" / "v1" / "knowledge-preview-cache");
    fs::create_directories(cache / "nested");
    std::ofstream(cache / "nested" / "preview.bin") << "bytes";

    auto held = file_system::HeldFolder::open_base(app_home);
    ASSERT_TRUE(held);
    startup_housekeeping::remove_retired_preview_cache(*held);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(app_home / "data" / "v1")) << "only the cache goes";
    startup_housekeeping::remove_retired_preview_cache(*held);
    startup_housekeeping::remove_retired_preview_cache(std::nullopt);

    auto records = shell_test::read_log_records(home.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "knowledge.preview.legacy_cache_removed");
    EXPECT_EQ(records[0]["message"], "Removed the retired on-disk knowledge preview cache");
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack = 0;
    auto context = app_run::build_context_on_thread([&stack]() -> std::expected<app_context::AppContext, std::string> {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return app_context::build_app_context(app_context::AssetProvider::embedded());
    });
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_GE(stack, app_run::CONTEXT_THREAD_STACK_BYTES);
    EXPECT_EQ(context->config.identifier, "com.kelvo.desktop");
}

TEST(ContextThread, AFailingOrThrowingBuildIsAPanicWithExitCode101)
{
    auto failed = app_run::build_context_on_thread(
        []() -> std::expected<app_context::AppContext, std::string> { return std::unexpected(std::string("bad version")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, app_run::ContextFailureKind::Panicked);
    EXPECT_EQ(failed.error().message, "bad version");
    EXPECT_EQ(app_run::report_context_failure(failed.error()), 101);

    auto thrown = app_run::build_context_on_thread(
        []() -> std::expected<app_context::AppContext, std::string> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, app_run::ContextFailureKind::Panicked);
    EXPECT_EQ(thrown.error().message, "boom");
}

// Closing and exit decisions against a headless application.
class RunEvents : public testing::Test {
protected:
    RunEvents() : m_app(runtime::Runtime::create(), [](Json const&) {}) { }
    ~RunEvents() override { m_app.runtime().shutdown(); }

    bool close_prevented(std::string label)
    {
        shell::RunEvent event(shell::RunEventKind::CloseRequested, std::move(label));
        app_run::handle_run_event(m_app, m_state, event);
        return event.close_prevented();
    }

    shell::HeadlessShell m_app;
    app_run::DesktopState m_state;
};

TEST_F(RunEvents, WithoutATrayClosingTheMainWindowEndsTheApplication)
{
    EXPECT_FALSE(close_prevented("main"));
}

TEST_F(RunEvents, WithATrayTheMainWindowHidesUntilQuitSetsTheExitFlag)
{
    int hidden = 0;
    m_state.hide_main_window = [&hidden](shell::AppHandle&) { ++hidden; };
    EXPECT_TRUE(close_prevented("main"));
    EXPECT_EQ(hidden, 1);
    EXPECT_FALSE(close_prevented("screenshot_capture_1")) << "other windows always close";
    EXPECT_EQ(hidden, 1);

    exit_path::quit_application(&m_state.exit_flag, [](int) {});
    EXPECT_FALSE(close_prevented("main"));
    EXPECT_EQ(hidden, 1);
}

TEST_F(RunEvents, APoisonedExitFlagHidesTheWindow)
{
    int hidden = 0;
    m_state.hide_main_window = [&hidden](shell::AppHandle&) { ++hidden; };
    exit_path::quit_application(&m_state.exit_flag, [](int) {});
    m_state.exit_flag.exiting().poison_for_test();
    EXPECT_TRUE(close_prevented("main"));
    EXPECT_EQ(hidden, 1);
}

} // namespace
