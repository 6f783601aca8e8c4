// Each page the loopback listener serves, rendered by WebKitGTK under Xvfb: it loads, its countdown script runs
// (the result pages tick from 60 to 59 in the page's language), and a screenshot is kept in
// build/gui-screenshots/ for a look by eye.
#include "auth/corvenath/callback_http.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

using namespace auth_corvenath;
namespace fs = std::filesystem;

namespace {

// Runs the main loop until `done` holds or the deadline passes; answers `done()`.
bool run_loop_until(std::function<bool()> const& done, std::chrono::milliseconds deadline)
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE) || g_main_context_iteration(nullptr, TRUE);
    return done();
}

struct Rendered {
    bool loaded = false;
    std::optional<std::string> script_value;
    cairo_surface_t* snapshot = nullptr;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_FINISHED)
        static_cast<Rendered*>(data)->loaded = true;
}

std::string evaluate(WebKitWebView* view, char const* script)
{
    Rendered result;
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
            std::string text;
            if (value) {
                char* chars = jsc_value_to_string(value);
                text = chars ? chars : "";
                g_free(chars);
                g_object_unref(value);
            }
            static_cast<Rendered*>(data)->script_value = text;
        }, &result);
    run_loop_until([&] { return result.script_value.has_value(); }, std::chrono::seconds(10));
    return result.script_value.value_or("");
}

std::size_t distinct_colours(cairo_surface_t* surface)
{
    std::set<std::uint32_t> colours;
    int const width = cairo_image_surface_get_width(surface);
    int const height = cairo_image_surface_get_height(surface);
    int const stride = cairo_image_surface_get_stride(surface);
    unsigned char const* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2)
            colours.insert(*reinterpret_cast<std::uint32_t const*>(data + y * stride + x * 4));
    }
    return colours.size();
}

struct Page {
    std::string name;
    std::string html;
    std::string countdown_after_a_tick; // empty: the page has no countdown
};

void PrintTo(Page const& row, std::ostream* out) { *out << row.name; }

class LoginPageRendering : public ::testing::TestWithParam<Page> {};

TEST_P(LoginPageRendering, LoadsTicksAndIsShot)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto const& page = GetParam();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    Rendered rendered;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &rendered);
    webkit_web_view_load_html(view, page.html.c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(run_loop_until([&] { return rendered.loaded; }, std::chrono::seconds(30)));

    if (!page.countdown_after_a_tick.empty()) {
        std::string shown;
        run_loop_until([&] {
            shown = evaluate(view, "document.getElementById('countdown').textContent");
            return shown == page.countdown_after_a_tick;
        }, std::chrono::seconds(10));
        EXPECT_EQ(shown, page.countdown_after_a_tick);
    }

    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            static_cast<Rendered*>(data)->snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        }, &rendered);
    ASSERT_TRUE(run_loop_until([&] { return rendered.snapshot != nullptr; }, std::chrono::seconds(30)));
    EXPECT_GE(distinct_colours(rendered.snapshot), 8u); // drawn text and icons, not a blank page
    auto const file = fs::path(KELVO_BINARY_DIR) / "gui-screenshots" / ("login-page-" + page.name + ".png");
    fs::create_directories(file.parent_path());
    EXPECT_EQ(cairo_surface_write_to_png(rendered.snapshot, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(rendered.snapshot);
    gtk_widget_destroy(window);
}

INSTANTIATE_TEST_SUITE_P(Pages, LoginPageRendering, ::testing::Values(
    Page{"complete_en", render_login_callback_body(LoginPageKind::Complete, "en", "https://cloud.example.test/console", true),
         "This page will close in 59 seconds"},
    Page{"complete_zh", render_login_callback_body(LoginPageKind::Complete, "zh", "https://cloud.example.test/console", true),
         "页面将在 59 秒后关闭"},
    Page{"in_progress_en", render_login_callback_body(LoginPageKind::InProgress, "en", "", false),
         "This page will close in 59 seconds"},
    Page{"failed_en", render_login_callback_body(LoginPageKind::Failed, "en", "", false), "This page will close in 59 seconds"},
    Page{"waiting", std::string(login_waiting_page()), ""}),
    [](auto const& info) { return info.param.name; });

} // namespace
