#include "app/run/page_load_hook.h"
#include "app/run/renderer_init_script.h"
#include "app/run/renderer_ready.h"
#include "app/run/renderer_startup_diagnostic.h"

#include "logging/redact.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "shell/support/log_records.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RendererPhase, KeepsOnlyThePhaseAlphabetUpToEightyCharacters)
{
    struct Row {
        std::string input;
        std::string kept;
    };
    std::vector<Row> rows {
        { "renderer.ready", "renderer.ready" },
        { "react first_frame!", "reactfirst_frame" },
        { "<script>alert('x')</script>", "scriptalertxscript" },
        { "\xc3\xa9t\xc3\xa9-1", "t-1" },
        { " \n\t", "" },
        { std::string(100, 'a'), std::string(80, 'a') },
        { std::string(90, '!') + "ok", "ok" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(renderer_diagnostics::sanitize_phase(row.input), row.kept);
    }
}

TEST(RendererPayload, IsRedactedCompactAndCutAtACharacterBoundary)
{
    std::string text = renderer_diagnostics::payload_log_text(Json { { "token", "secret-value" }, { "n", 1 } });
    EXPECT_EQ(text, R"({"n":1,"token":"[REDACTED]"})");

    // Long texts are shortened by the redaction itself, so the payload is a list of them, shifted until a
    // two-byte character straddles byte 8192 of the JSON text.
    std::string accented;
    for (int i = 0; i < 1500; ++i)
        accented += "\xc3\xa9";
    Json payload;
    for (std::size_t shift = 0; shift < 4; ++shift) {
        payload = Json::array({ std::string(shift + 1, 'x') });
        for (int i = 0; i < 6; ++i)
            payload.push_back(accented);
        std::string full = logging::redact_value(payload).dump();
        if ((static_cast<unsigned char>(full.at(8192)) & 0xC0) == 0x80)
            break;
    }
    std::string cut = renderer_diagnostics::payload_log_text(payload);
    ASSERT_TRUE(cut.ends_with("...[truncated]"));
    std::string kept = cut.substr(0, cut.size() - std::string_view("...[truncated]").size());
    EXPECT_EQ(kept.size(), 8191u) << "cut before the character that crosses the limit";
    EXPECT_NE(static_cast<unsigned char>(kept.back()) & 0xC0, 0xC0) << "no character is split";
}

class RendererStartupRecords : public testing::Test {
protected:
    RendererStartupRecords() : m_folder("kelvo-renderer-diag"), m_home(m_folder.path()) { renderer_diagnostics::clear_renderer_ready(); }
    ~RendererStartupRecords() override { renderer_diagnostics::clear_renderer_ready(); }

    shell_test::TempFolder m_folder;
    shell_test::ScopedHome m_home;
};

TEST_F(RendererStartupRecords, OnlyTheExactReadyPhasesSetTheFlag)
{
    for (char const* phase : { "renderer.window_load", "Renderer.Ready", "renderer.ready.later", "react.first_frame_x" }) {
        renderer_diagnostics::record_renderer_startup(phase, Json::object());
        EXPECT_FALSE(renderer_diagnostics::renderer_ready()) << phase;
    }
    for (char const* phase : { "renderer.ready", "react.first_frame", "react.commit_scheduled", "renderer ready" }) {
        renderer_diagnostics::clear_renderer_ready();
        renderer_diagnostics::record_renderer_startup(phase, Json::object());
        EXPECT_EQ(renderer_diagnostics::renderer_ready(), std::string_view(phase) != "renderer ready") << phase;
    }
}

TEST_F(RendererStartupRecords, EachReportIsOneInfoRecordAndAnEmptyPhaseNone)
{
    renderer_diagnostics::record_renderer_startup("renderer.dom_content_loaded", Json { { "href", "kelvo://localhost/" } });
    renderer_diagnostics::record_renderer_startup("???", Json { { "href", "x" } });
    auto records = shell_test::records_of(m_folder.path(), "webview.renderer_startup");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["component"], "desktop-app");
    EXPECT_EQ(records[0]["message"], R"(phase=renderer.dom_content_loaded payload={"href":"kelvo://localhost/"})");
}

TEST_F(RendererStartupRecords, TheWatchdogProbesOnceWhenThePageNeverReportedReady)
{
    shell::HeadlessShell app(runtime::Runtime::create(), [](Json const&) {});
    renderer_diagnostics::spawn_renderer_ready_watchdog(app, "main", 10ms);
    // A shell without windows can read no address and evaluate nothing: both show in the records.
    auto timeout = shell_test::wait_for_record(m_folder.path(), "webview.renderer_timeout_eval_failed", "window=main", 10s);
    app.runtime().shutdown();
    ASSERT_FALSE(timeout.is_null());
    EXPECT_EQ(timeout["level"], "error");
    EXPECT_EQ(timeout["message"], "window=main error=window not found: main");
    auto ready_timeouts = shell_test::records_of(m_folder.path(), "webview.renderer_ready_timeout");
    ASSERT_EQ(ready_timeouts.size(), 1u);
    EXPECT_EQ(ready_timeouts[0]["message"], "window=main url=(unavailable)");
}

TEST(RendererScripts, FollowAnyScriptAndNameTheirMarker)
{
    auto script = renderer_diagnostics::renderer_initialization_script();
    EXPECT_TRUE(script.starts_with("\n;(function")) << "it must be safe to append to another script";
    EXPECT_NE(script.find(renderer_diagnostics::INIT_MARKER), std::string_view::npos);
    EXPECT_NE(script.find("__KELVO_REPORT_STARTUP__"), std::string_view::npos);
    EXPECT_NE(renderer_diagnostics::renderer_timeout_probe_script().find("renderer.native_timeout_direct_probe"),
              std::string_view::npos);
}

TEST(PageLoadMessage, NamesTheWindowTheAddressAndThePhase)
{
    shell_test::TempFolder folder("kelvo-page-load");
    shell_test::ScopedHome home(folder.path());
    shell::HeadlessShell app(runtime::Runtime::create(), [](Json const&) {});
    renderer_diagnostics::handle_page_load(app, { .window_label = "main", .url = "kelvo://localhost/index.html",
        .phase = shell::PageLoadPhase::Started }, 1h);
    app.runtime().shutdown();
    auto records = shell_test::records_of(folder.path(), "webview.page_load");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["message"], "window=main url=kelvo://localhost/index.html event=Started");
}

} // namespace
