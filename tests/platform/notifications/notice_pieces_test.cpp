// The pure pieces of task notifications: escaping, tags, launch arguments, the notice, the activator's class
// identifier and the activation contract, the permission answer, and the bounded permission wait.
#include "platform/notifications/permission_contract.h"
#include "platform/notifications/task_notice.h"
#include "platform/notifications/windows_activation_contract.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using namespace notifications;
namespace contract = notifications::windows_activation_contract;

// The input counts as plain text, so an entity already in it is escaped once more. The ampersands
// that the replacements bring in must not be escaped again: "<" has to end as "&lt;" and not as
// "&amp;lt;".
TEST(ToastXmlEscape, ReplacesTheFiveMarkupCharacters)
{
    struct Row {
        std::string_view input;
        std::string_view expected;
    };
    Row const rows[] = {
        { "plain", "plain" },
        { "", "" },
        { "a & b < c > d", "a &amp; b &lt; c &gt; d" },
        { "\"q\" 'a'", "&quot;q&quot; &apos;a&apos;" },
        { "&amp;", "&amp;amp;" },
        { "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(toast_xml_escape(row.input), row.expected);
    }
}

TEST(TaskToast, TagIsTheDigestPrefixAndTheLaunchArgumentCarriesTheId)
{
    // A literal value pins the digest and its cut, so a change of either shows up here even if
    // tags stay consistent within one run.
    EXPECT_EQ(task_toast_tag("n1"), "676b8bb84ce7267d");
    EXPECT_EQ(task_toast_tag("n1"), task_toast_tag("n1"));
    EXPECT_NE(task_toast_tag("n1"), task_toast_tag("n2"));
    // Sixteen hex digits are the first 8 bytes of the digest. The length doesn't depend on the id,
    // even an empty one.
    EXPECT_EQ(task_toast_tag("").size(), 16u);
    // The id follows the prefix unchanged. The apostrophe is not escaped at this stage.
    EXPECT_EQ(task_launch_argument("it's"), "kelvo-task:it's");
}

// The error is the name of the offending key, or "notice" when the input is no object. A number
// under a required key is refused like a missing one, while an empty title and an unknown key are
// accepted.
TEST(TaskEventNotice, NeedsFourStringKeysAndIgnoresTheRest)
{
    auto notice = TaskEventNotice::from_json(
        Json { { "id", "n1" }, { "sessionId", "s1" }, { "title", "" }, { "body", "b" }, { "extra", 1 } });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->id, "n1");
    EXPECT_EQ(notice->session_id, "s1");
    EXPECT_EQ(notice->body, "b");

    struct Row {
        Json input;
        std::string missing;
    };
    Row const rows[] = {
        { Json::array(), "notice" },
        { Json { { "sessionId", "s" }, { "title", "t" }, { "body", "b" } }, "id" },
        { Json { { "id", "n" }, { "sessionId", 3 }, { "title", "t" }, { "body", "b" } }, "sessionId" },
        { Json { { "id", "n" }, { "sessionId", "s" }, { "title", "t" } }, "body" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input.dump());
        auto refused = TaskEventNotice::from_json(row.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.missing);
    }
}

// The identifier is derived from the application id alone, so repeated calls agree and different
// ids give different results. Even an empty id must give a well-formed one.
TEST(ActivatorGuid, IsStableWithVersionEightAndTheRfcVariant)
{
    EXPECT_EQ(contract::activator_guid("com.kelvo.desktop"), contract::activator_guid("com.kelvo.desktop"));
    EXPECT_NE(contract::activator_guid("com.kelvo.desktop"), contract::activator_guid("com.kelvo.other"));
    for (std::string_view aumid : { "com.kelvo.desktop", "", "x", "a much longer identifier with blanks" }) {
        SCOPED_TRACE(aumid);
        auto const text = contract::activator_guid_text(contract::activator_guid(aumid));
        // 32 digits, 4 dashes and 2 braces make 38. This is an ASSERT because the checks below
        // index into the text.
        ASSERT_EQ(text.size(), 38u);
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        EXPECT_EQ(text[9], '-');
        EXPECT_EQ(text[14], '-');
        // Digits 13 and 17 of the 32, counted without braces and dashes.
        EXPECT_EQ(text[15], '8');
        // The variant fixes the top two bits of this digit at 1 and 0, which leaves 1000 to 1011
        // in binary, that is 8, 9, A or B.
        EXPECT_NE(std::string_view("89AB").find(text[20]), std::string_view::npos);
        // The hex digits must be in capitals.
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    }
}

// This is the way back from task_launch_argument: the prefix is cut off and the rest is the id, so
// "a:b" keeps its colon. Another application id, a prefix in different case or an empty id gives
// no event.
TEST(ActivationEventId, NeedsTheSameAumidAndTheExactPrefixWithAnId)
{
    struct Row {
        std::string_view actual_aumid;
        std::string_view arguments;
        std::optional<std::string> expected;
    };
    Row const rows[] = {
        { "app", "kelvo-task:abc", "abc" },
        { "app", "kelvo-task:", std::nullopt },
        { "app", "Kelvo-task:abc", std::nullopt },
        { "other", "kelvo-task:abc", std::nullopt },
        { "app", "", std::nullopt },
        { "app", "kelvo-task:a:b", "a:b" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.arguments);
        EXPECT_EQ(contract::activation_event_id("app", row.actual_aumid, row.arguments), row.expected);
    }
}

TEST(NotificationPermission, AnswersTheFixedObjectInItsOrder)
{
    using permission_contract::DesktopNotificationState;
    auto const path = permission_contract::settings_path_for("Kelvo-Enterprise");
    EXPECT_EQ(path, "Settings \u2192 System \u2192 Notifications \u2192 Kelvo-Enterprise");
    // The JSON is compared as text, so the order of the keys is part of the contract and not just
    // their values.
    struct Row {
        DesktopNotificationState state;
        std::string_view json;
    };
    // Only the reason and status change with the state; the two flags are the same in these three
    // rows, and the path is passed through as given.
    Row const rows[] = {
        { DesktopNotificationState::Enabled, R"({"status":"allowed","reason":null,"canRequest":false,"canOpenSettings":true,"settingsPath":"P"})" },
        { DesktopNotificationState::DisabledForUser, R"({"status":"blocked","reason":"global_disabled","canRequest":false,"canOpenSettings":true,"settingsPath":"P"})" },
        { DesktopNotificationState::ServerMissing, R"({"status":"unavailable","reason":"missing_identity","canRequest":false,"canOpenSettings":true,"settingsPath":"P"})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(permission_contract::map_desktop(row.state, "P").to_json().dump(), row.json);
    }
}

TEST(PermissionWait, TimesOutOnAHungQueryAndFailsOnABrokenOne)
{
    auto runtime = runtime::Runtime::create();
    // Stands in for a query that hangs until the test lets it go, so the timeout doesn't depend on
    // how fast a real query is.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    // Shared and captured by value, because the query can still be waiting on the mutex and the
    // condition after wait_for_query has given up on it.
    auto gate = std::make_shared<Gate>();
    auto hung = permission_contract::wait_for_query(
        *runtime,
        [gate]() -> permission_contract::PermissionResult {
            std::unique_lock lock(gate->mutex);
            // The condition checks the flag before it sleeps, so a query that starts only after
            // the gate was opened doesn't wait at all.
            gate->opened.wait(lock, [&] { return gate->open; });
            return permission_contract::map_desktop(permission_contract::DesktopNotificationState::Enabled, "P");
        },
        std::chrono::milliseconds(20));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "query_timeout");
    {
        // Setting the flag under the lock keeps the change from falling between the query's check
        // and its sleep, where the notification would be lost.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    // Must come before the shutdown at the end, so that the hung query can finish and doesn't hold
    // a thread of the runtime.
    gate->opened.notify_all();

    // An exception from the query doesn't reach the caller; it is turned into "query_failed",
    // which is distinct from the timeout.
    auto broken = permission_contract::wait_for_query(
        *runtime, []() -> permission_contract::PermissionResult { throw std::runtime_error("boom"); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "query_failed");

    // Here the query returns an error itself, and the caller receives the same text as for the
    // exception.
    auto answered = permission_contract::wait_for_query(
        *runtime, [] { return permission_contract::PermissionResult(std::unexpected(std::string("query_failed"))); });
    EXPECT_EQ(answered.error(), "query_failed");
    runtime->shutdown();
}

} // namespace
