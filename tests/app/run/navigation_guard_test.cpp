/*
 * Pins where a webview window may navigate and what a denied navigation leaves behind. A table
 * feeds parsed addresses straight to the rule, which answers allow, refuse or hand off. The
 * fixture runs the whole decision for a window label: hand-off and refusal both come back as Deny
 * and differ in whether the opener is called and which record is logged. The fixture tests read
 * these effects from the log under a temporary home and from the list the opener fills.
 */
#include "app/run/navigation_guard.h"

#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "shell/support/log_records.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;
using navigation_guard::NavigationAction;

struct RuleCase {
    char const* name;
    char const* url;
    NavigationAction action;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(RuleCase const& row, std::ostream* out) { *out << row.name; }

class MainNavigationRule : public testing::TestWithParam<RuleCase> { };

TEST_P(MainNavigationRule, KeepsTheMainWindowOnTheApplicationsOrigin)
{
    auto const& row = GetParam();
    EXPECT_EQ(navigation_guard::main_navigation_action(shell::parse_url_parts(row.url)), row.action) << row.url;
}

// The host must match in full: kelvo.localhost.evil.example merely begins with the origin's host
// and is handed off like any web page. The port counts too: 443 is the default of https and stays
// on the origin, 8080 over http does not. A wrong host or port in the kelvo scheme is refused
// instead. Row names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Addresses, MainNavigationRule,
    testing::Values(
        RuleCase { "own_scheme", "kelvo://localhost/index.html", NavigationAction::Allow },
        RuleCase { "own_scheme_upper_case", "KELVO://LOCALHOST/settings", NavigationAction::Allow },
        RuleCase { "own_scheme_other_host", "kelvo://evil.example/", NavigationAction::Refuse },
        RuleCase { "own_scheme_with_port", "kelvo://localhost:1/", NavigationAction::Refuse },
        RuleCase { "http_origin_host", "http://kelvo.localhost/index.html", NavigationAction::Allow },
        RuleCase { "https_origin_host_default_port", "https://kelvo.localhost:443/", NavigationAction::Allow },
        RuleCase { "origin_host_other_port", "http://kelvo.localhost:8080/", NavigationAction::HandOff },
        RuleCase { "web_page", "https://example.com/docs?q=1#top", NavigationAction::HandOff },
        RuleCase { "origin_host_suffix", "https://kelvo.localhost.evil.example/", NavigationAction::HandOff },
        RuleCase { "mail", "mailto:someone@example.com", NavigationAction::HandOff },
        RuleCase { "telephone", "tel:+4912345", NavigationAction::HandOff },
        RuleCase { "file", "file:///etc/passwd", NavigationAction::Refuse },
        RuleCase { "about", "about:blank", NavigationAction::Refuse },
        RuleCase { "data", "data:text/html,<p>x</p>", NavigationAction::Refuse },
        RuleCase { "javascript", "javascript:alert(1)", NavigationAction::Refuse },
        RuleCase { "blob", "blob:kelvo://localhost/123", NavigationAction::Refuse },
        RuleCase { "unparsable", "not a url", NavigationAction::Refuse }),
    [](auto const& info) { return std::string(info.param.name); });

// A headless application with a temporary HOME for the guard's records, and an opener that records its calls.
class NavigationGuardTest : public testing::Test {
protected:
    NavigationGuardTest() : m_home_folder("kelvo-nav-guard"), m_home(m_home_folder.path()), m_app(runtime::Runtime::create(), [](Json const&) {}) { }
    // The body runs before any member is destroyed. The opener reaches m_mutex and m_opened
    // through this, and both are destroyed before m_app, so the shutdown belongs here.
    ~NavigationGuardTest() override { m_app.runtime().shutdown(); }

    shell::NavigationVerdict navigate(std::string label, std::string url)
    {
        // The url is copied, not moved, because the initializer of parts still reads it
        // afterwards.
        shell::NavigationRequest request { .window_label = std::move(label), .url = url, .parts = shell::parse_url_parts(url) };
        return navigation_guard::decide_navigation(m_app, request, [this](std::string const& opened) {
            std::lock_guard lock(m_mutex);
            m_opened.push_back(opened);
            return m_open_result;
        });
    }

    // Returns a copy made under the lock, so a later opener call cannot change what the test
    // compares.
    std::vector<std::string> opened()
    {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

    // Order matters: m_home is built from the folder's path, and m_app is created after both and
    // destroyed before them.
    shell_test::TempFolder m_home_folder;
    shell_test::ScopedHome m_home;
    shell::HeadlessShell m_app;
    std::mutex m_mutex;
    std::vector<std::string> m_opened;
    // A default expected<void> holds success, so hand-offs work unless a test replaces this before
    // navigating.
    std::expected<void, std::string> m_open_result {};
};

TEST_F(NavigationGuardTest, AWebPageIsHandedToTheSystemWhileTheWindowStays)
{
    EXPECT_EQ(navigate("main", "https://example.com/a?b=c"), shell::NavigationVerdict::Deny);
    // The record need not be there when navigate returns, so it is awaited; a null result means
    // none came in ten seconds.
    auto record = shell_test::wait_for_record(m_home_folder.path(), "webview.external_navigation_handoff",
                                              "window=main protocol=https host=example.com", 10s);
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["level"], "info");
    EXPECT_EQ(record["component"], "desktop-app");
    EXPECT_EQ(record["message"], "window=main protocol=https host=example.com");
    // Compared once without waiting, so the opener must have run by the time the record is found.
    // It gets the full address with its query, while the record names just protocol and host.
    EXPECT_EQ(opened(), std::vector<std::string> { "https://example.com/a?b=c" });
}

TEST_F(NavigationGuardTest, AMailLinkIsRecordedWithAnEmptyHost)
{
    EXPECT_EQ(navigate("main", "mailto:someone@example.com"), shell::NavigationVerdict::Deny);
    auto record = shell_test::wait_for_record(m_home_folder.path(), "webview.external_navigation_handoff", "mailto", 10s);
    ASSERT_FALSE(record.is_null());
    // A mailto address has no host part, so the field stays empty; the exact match also shows that
    // the recipient is not logged.
    EXPECT_EQ(record["message"], "window=main protocol=mailto host=");
}

TEST_F(NavigationGuardTest, AFailedHandOffIsLoggedAndStillDenied)
{
    // Set before navigating because the opener returns this value; its text then follows error= in
    // the record.
    m_open_result = std::unexpected(std::string("failed to open path via xdg-open: exit status 3"));
    EXPECT_EQ(navigate("main", "tel:+123"), shell::NavigationVerdict::Deny);
    auto record = shell_test::wait_for_record(m_home_folder.path(), "webview.external_navigation_open_failed", "tel", 10s);
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["level"], "warn");
    EXPECT_EQ(record["message"], "window=main protocol=tel host= error=failed to open path via xdg-open: exit status 3");
}

TEST_F(NavigationGuardTest, RefusedAddressesAreLoggedAndNeverOpened)
{
    EXPECT_EQ(navigate("main", "file:///etc/passwd"), shell::NavigationVerdict::Deny);
    EXPECT_EQ(navigate("main", "kelvo://evil.example/x"), shell::NavigationVerdict::Deny);
    // Read at once, unlike the hand-off records: a refusal must already be logged when navigate
    // returns, in call order.
    auto blocked = shell_test::records_of(m_home_folder.path(), "webview.navigation_blocked");
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0]["level"], "warn");
    EXPECT_EQ(blocked[0]["message"], "window=main protocol=file host=");
    EXPECT_EQ(blocked[1]["message"], "window=main protocol=kelvo host=evil.example");
    EXPECT_TRUE(opened().empty());
}

TEST_F(NavigationGuardTest, OtherWindowsAndTheOwnOriginNavigateWithoutARecord)
{
    // The same kinds of address are refused for main, so the label alone decides here. It is
    // compared with case, which makes "Main" another window.
    EXPECT_EQ(navigate("screenshot_capture_1", "file:///tmp/x"), shell::NavigationVerdict::Allow);
    EXPECT_EQ(navigate("Main", "about:blank"), shell::NavigationVerdict::Allow);
    EXPECT_EQ(navigate("main", "kelvo://localhost/index.html"), shell::NavigationVerdict::Allow);
    EXPECT_EQ(navigate("main", "http://kelvo.localhost/"), shell::NavigationVerdict::Allow);
    EXPECT_TRUE(shell_test::read_log_records(m_home_folder.path()).empty());
    EXPECT_TRUE(opened().empty());
}

} // namespace
