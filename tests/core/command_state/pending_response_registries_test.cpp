/*
 * Checks the registries that pair a waiting query with its reply, by describing each family as a
 * row of expected texts and type-erased functions and running the same tests over every row. A
 * wait registers its identifier, runs the dispatch callback and then blocks, so a callback that
 * resolves or clears that identifier lets many tests run on one thread. Results of differing
 * failure types become one plain record before they are compared. The registries are shared by the
 * whole process, so the parameterized tests take a new identifier for each wait, and a lock is
 * broken only in a private registry or a child process.
 */
#include "core/command_state/pending_response_registries.h"

#include "core/command_state/response_families.h"
#include "core/command_state/wait_for_pending_response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace command_state;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds DEADLINE = 10s; // reached only when the code under test is broken
// Used where a wait is meant to run out. The families' own timeouts range from 3 to 900 seconds,
// far too long to sit through in a test.
constexpr std::chrono::milliseconds SHORT_TIMEOUT = 20ms;

using DispatchResult = std::expected<void, std::string>;
using Dispatch = std::function<DispatchResult()>;

// An empty initializer makes an expected that holds success, so the wait goes on to look for a
// reply instead of reporting a dispatch failure.
DispatchResult queued() { return {}; }

// The waiter's answer with its failure type erased, so one table covers every family.
struct Answer {
    // Empty means the wait failed, and the fields below then say how.
    std::optional<Json> value{};
    // Stays empty for plain-text failures, which is what a Failure without a code is compared
    // with.
    std::string code{};
    std::string message{};
    bool retryable = true; // plain-text failures carry no flag
};

struct Failure {
    std::string code{}; // empty for plain-text failures
    std::string message{};
};

// Lets both answer_of templates call value_of without knowing whether a family yields plain Json
// or ReplyData.
Json value_of(Json value) { return value; }

// A ready text as the value it stands for.
Json value_of(ReplyData value)
{
    // Parsing makes the later comparison one of JSON values, so spacing in the ready text cannot
    // matter.
    if (auto const* ready = std::get_if<ReadyJson>(&value))
        return Json::parse(ready->text());
    // If the variant held neither form, std::get would throw rather than hand back a wrong value.
    return std::get<Json>(std::move(value));
}

// Chosen for families whose error type is a string. Only the message is filled in, so code stays
// empty and retryable keeps its default of true.
template <class Value>
Answer answer_of(std::expected<Value, std::string> result)
{
    if (result)
        return Answer{.value = value_of(std::move(*result))};
    return Answer{.message = std::move(result.error())};
}

// Chosen by the error type SessionQueryFailure. All three parts are copied, so a wrong code or
// flag shows up in expect_failure and is not hidden by the defaults of Answer.
template <class Value>
Answer answer_of(std::expected<Value, SessionQueryFailure> result)
{
    if (result)
        return Answer{.value = value_of(std::move(*result))};
    auto& failure = result.error();
    return Answer{.code = failure.code, .message = failure.message, .retryable = failure.retryable};
}

// Compares a failed wait with the texts of its row. It serves only failures raised on the waiting
// side (lock, channel, timeout, dispatch), not those sent by the Gateway, which may be final.
void expect_failure(Answer const& answer, Failure const& expected)
{
    EXPECT_FALSE(answer.value.has_value()) << (answer.value ? answer.value->dump() : "");
    EXPECT_EQ(answer.code, expected.code);
    EXPECT_EQ(answer.message, expected.message);
    // A real check for the session family, whose waiting-side failures must all be retryable.
    // Plain-text families pass through the default.
    EXPECT_TRUE(answer.retryable);
}

// Builds an identifier that no other call in this process returns: if the first call has the
// prefix desktop_hook, it gives cmd_desktop_hook_1700000000000_1, and the next call ends in _2.
// Uniqueness matters because several families share a registry, and two of them share a prefix as
// well.
std::string next_command_id(std::string const& prefix)
{
    // Atomic because the fail-all test asks for identifiers from several threads at once.
    static std::atomic<int> counter{0};
    return "cmd_" + prefix + "_1700000000000_" + std::to_string(++counter);
}

// Tells the main thread how many waiters have reached their dispatch callback, and so have their
// entries registered. The count never falls, so an add that comes before the wait is not missed.
class EventCounter {
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    // Returns true once at least count events have happened, even if they came before the call.
    // After DEADLINE it returns false, so a broken waiter makes the test fail instead of hanging
    // it.
    [[nodiscard]] bool wait_for_count(int count)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is tested before sleeping and after each wake-up, which covers both early
        // events and spurious wake-ups.
        return m_changed.wait_for(lock, DEADLINE, [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Read and written only with m_mutex held.
    int m_count = 0;
};

// One family: its expected texts, and its registry reached through the functions the reader and waiters use.
struct FamilyCase {
    std::string name{};
    std::string caller_prefix{};
    // The value that family->timeout must equal. It is only compared, since the waits in these
    // tests pass a timeout of their own.
    std::chrono::milliseconds default_timeout{0};
    Failure lock_failure{};
    Failure channel_closed{};
    Failure timed_out{};
    // Set for the session family alone. The others leave it empty because their dispatch failures
    // are plain text.
    std::string dispatch_failed_code{};
    // Not owned. The family object must outlive the row, and the wait functions hold a reference
    // to it too.
    ResponseFamily const* family = nullptr;
    // Blocks the calling thread until there is a reply, a failure or the given timeout. The
    // dispatch callback runs on that same thread.
    std::function<Answer(std::string const&, std::chrono::milliseconds, Dispatch)> wait{};
    // Works on a registry of its own, so the shared one stays usable for the tests that follow.
    std::function<Answer(std::string const&, Dispatch)> wait_with_broken_lock{};
    std::function<void(std::string const&, Json)> resolve{};
    std::function<void(std::string const&)> clear{};
    std::function<bool(std::string const&)> contains{};
};

// GoogleTest finds this through the namespace of FamilyCase and prints the row's name. Without it
// a failing test would show the parameter as raw bytes.
void PrintTo(FamilyCase const& row, std::ostream* out) { *out << row.name; }

// Completes a row of texts with functions bound to one registry. Reply is deduced from the
// function pointers, which must therefore agree on it, and it disappears behind std::function so
// that rows of different reply types fit in one vector.
template <class Reply>
FamilyCase family_case(FamilyCase texts, ResponseFamily const& family, PendingResponses<Reply>& (*registry)(),
                       void (*resolve)(std::string_view, Reply), void (*clear)(std::string_view))
{
    FamilyCase row = std::move(texts);
    row.family = &family;
    // The registry is captured as a function and asked for on each call, while the family is
    // captured by reference and so must not be a temporary.
    row.wait = [registry, &family](std::string const& id, std::chrono::milliseconds timeout, Dispatch dispatch) {
        return answer_of(wait_for_pending_response(registry(), id, family, timeout, dispatch));
    };
    row.wait_with_broken_lock = [&family](std::string const& id, Dispatch dispatch) {
        // A fresh local registry for each call, because poisoning cannot be undone.
        PendingResponses<Reply> broken;
        broken.poison_for_test();
        auto answer = answer_of(wait_for_pending_response(broken, id, family, DEADLINE, dispatch));
        broken.resolve(id, Reply(Json("discarded"))); // a reply for a broken registry is dropped silently
        // Run after the failed wait to show that removing and closing also get past a broken lock
        // without throwing or blocking.
        broken.remove(id);
        broken.close_all();
        return answer;
    };
    // Wraps the value as a successful Reply. Rows cannot deliver a failure, so Gateway failures
    // are tested apart from them.
    row.resolve = [resolve](std::string const& id, Json value) { resolve(id, Reply(std::move(value))); };
    row.clear = [clear](std::string const& id) { clear(id); };
    row.contains = [registry](std::string const& id) { return registry().contains(id); };
    return row;
}

// Fills a row for a family that fails with plain text. Each failure gets an empty code, and
// dispatch_failed_code is left empty as well.
FamilyCase text_case(std::string name, std::string prefix, std::chrono::milliseconds timeout, std::string lock,
                     std::string closed, std::string timed_out)
{
    return FamilyCase{
        .name = std::move(name),
        .caller_prefix = std::move(prefix),
        .default_timeout = timeout,
        .lock_failure = {"", std::move(lock)},
        .channel_closed = {"", std::move(closed)},
        .timed_out = {"", std::move(timed_out)},
    };
}

// Builds a row for the families that share the managed skill registry and differ only in their
// word. For example, hook gives the prefix desktop_hook and the timeout text
// hook.response_timeout.
FamilyCase managed_skill_kin_case(std::string word, ResponseFamily const& family)
{
    return family_case(text_case(word, "desktop_" + word, 30s, word + ".response_lock_failed",
                                 word + ".response_channel_closed", word + ".response_timeout"),
                       family, pending_managed_skill_response_state, resolve_pending_managed_skill_response,
                       clear_pending_managed_skill_response);
}

// The table behind both the parameterized tests and the fail-all test, so a family added here is
// covered by both. Each call builds new rows, but they reach the same shared registries.
std::vector<FamilyCase> all_families()
{
    std::vector<FamilyCase> rows;
    rows.push_back(family_case(
        FamilyCase{
            .name = "session",
            .caller_prefix = "desktop_session_list",
            .default_timeout = 30s,
            .lock_failure = {"runtime-gateway.session_query.state_unavailable",
                             "failed to acquire session response lock"},
            .channel_closed = {"runtime-gateway.session_query.channel_closed",
                               "session query response channel closed"},
            .timed_out = {"runtime-gateway.session_query.timeout",
                          "timed out after 30 seconds waiting for session query response"},
            .dispatch_failed_code = "runtime-gateway.session_query.dispatch_failed",
        },
        SESSION_FAMILY, pending_session_response_state, resolve_pending_session_response,
        clear_pending_session_response));
    rows.push_back(family_case(text_case("workspace", "desktop_workspace_probe", 15s,
                                         "failed to acquire workspace response lock",
                                         "workspace response channel closed",
                                         "timed out waiting for workspace response"),
                               WORKSPACE_FAMILY, pending_workspace_response_state,
                               resolve_pending_workspace_response, clear_pending_workspace_response));
    rows.push_back(family_case(text_case("git_branches", "desktop_git_branches", 5s,
                                         "failed to acquire git branches response lock",
                                         "Git branches response channel closed", "timed out waiting for Git branches"),
                               GIT_BRANCHES_FAMILY, pending_git_branches_response_state,
                               resolve_pending_git_branches_response, clear_pending_git_branches_response));
    rows.push_back(family_case(text_case("mcp_editable", "desktop_mcp_editable", 15s,
                                         "failed to acquire MCP editable response lock",
                                         "MCP editable configuration response channel closed",
                                         "timed out waiting for MCP editable configuration"),
                               MCP_EDITABLE_FAMILY, pending_mcp_editable_response_state,
                               resolve_pending_mcp_editable_response, clear_pending_mcp_editable_response));
    rows.push_back(managed_skill_kin_case("managed_skill", MANAGED_SKILL_FAMILY));
    rows.push_back(managed_skill_kin_case("hook", HOOK_FAMILY));
    rows.push_back(managed_skill_kin_case("scheduled_task", SCHEDULED_TASK_FAMILY));
    rows.push_back(managed_skill_kin_case("agent", AGENT_FAMILY));
    rows.push_back(managed_skill_kin_case("agent_config", AGENT_CONFIG_FAMILY));
    rows.push_back(managed_skill_kin_case("steer", STEER_FAMILY));
    rows.push_back(family_case(text_case("attachment_parse", "desktop_attachment_parse", 900s,
                                         "failed to acquire attachment parse response lock",
                                         "attachment parse response channel closed",
                                         "timed out waiting for Gateway attachment.parse"),
                               ATTACHMENT_PARSE_FAMILY, pending_attachment_parse_response_state,
                               resolve_pending_attachment_parse_response, clear_pending_attachment_parse_response));
    rows.push_back(family_case(text_case("config", "desktop_config_get", 3s, "failed to acquire config response lock",
                                         "Gateway config response channel closed",
                                         "timed out waiting for Gateway config"),
                               CONFIG_FAMILY, pending_config_response_state, resolve_pending_config_response_result,
                               clear_pending_config_response));
    rows.push_back(family_case(text_case("runtime_deps", "desktop_runtime_deps_status", 5s,
                                         "failed to acquire runtime deps response lock",
                                         "runtime deps status response channel closed",
                                         "timed out waiting for runtime deps status"),
                               RUNTIME_DEPS_FAMILY, pending_runtime_deps_response_state,
                               resolve_pending_runtime_deps_response, clear_pending_runtime_deps_response));
    // Shares registry, functions and identifier prefix with the row above. Only the family object
    // and its timeout text differ, so the identifier alone keeps the two kinds of query apart.
    rows.push_back(family_case(text_case("python_runtime_status", "desktop_runtime_deps_status", 5s,
                                         "failed to acquire runtime deps response lock",
                                         "runtime deps status response channel closed",
                                         "timed out waiting for Gateway runtime deps status"),
                               PYTHON_RUNTIME_STATUS_FAMILY, pending_runtime_deps_response_state,
                               resolve_pending_runtime_deps_response, clear_pending_runtime_deps_response));
    return rows;
}

class PendingResponseFamily : public ::testing::TestWithParam<FamilyCase> {};

// The reply comes before the waiter starts to block, so it has to be kept until the waiter looks
// for it.
TEST_P(PendingResponseFamily, AReplyReachesItsWaiterAndLeavesNoEntry)
{
    auto const& row = GetParam();
    auto id = next_command_id(row.caller_prefix);
    bool present_while_queuing = false;
    auto answer = row.wait(id, DEADLINE, [&] {
        // Read before resolving, to show that the entry exists by the time a request goes out. If
        // it were added later, a quick reply would find nobody waiting.
        present_while_queuing = row.contains(id);
        row.resolve(id, Json{{"family", row.name}});
        return queued();
    });
    EXPECT_TRUE(present_while_queuing);
    ASSERT_TRUE(answer.value.has_value()) << answer.message;
    EXPECT_EQ(*answer.value, (Json{{"family", row.name}}));
    EXPECT_FALSE(row.contains(id));
}

TEST_P(PendingResponseFamily, TimesOutWithItsTextAndTheLateReplyAnswersNobodyElse)
{
    auto const& row = GetParam();
    // The waits here use short or test-wide limits, so the family's real timeout is checked as a
    // plain value.
    EXPECT_EQ(row.family->timeout, row.default_timeout);

    auto late = next_command_id(row.caller_prefix);
    // The text is fixed by the family and not computed from the time waited: the session text
    // speaks of 30 seconds although this wait lasts 20 milliseconds.
    expect_failure(row.wait(late, SHORT_TIMEOUT, queued), row.timed_out);
    EXPECT_FALSE(row.contains(late));

    // The late reply arrives while the next query of the family waits: it must not answer that query.
    auto next = next_command_id(row.caller_prefix);
    // The late reply goes in first. If replies were matched by order of arrival and not by
    // identifier, this wait would return "late".
    auto answer = row.wait(next, DEADLINE, [&] {
        row.resolve(late, Json("late"));
        row.resolve(next, Json("fresh"));
        return queued();
    });
    EXPECT_EQ(answer.value, Json("fresh"));
}

TEST_P(PendingResponseFamily, ADroppedSlotEndsTheWaitWithTheChannelClosedText)
{
    auto const& row = GetParam();
    auto id = next_command_id(row.caller_prefix);
    expect_failure(row.wait(id, DEADLINE,
                            [&] {
                                // Drops the entry while its query is still unanswered. The wait
                                // must notice this and end at once; running on to the deadline
                                // would give the timeout text and fail the comparison.
                                row.clear(id);
                                return queued();
                            }),
                   row.channel_closed);
    EXPECT_FALSE(row.contains(id));
}

// With a broken lock no entry can be registered, so a request sent anyway would have nowhere to
// deliver its reply. The wait has to give up before it calls dispatch.
TEST_P(PendingResponseFamily, ABrokenLockFailsBeforeAnythingIsQueued)
{
    auto const& row = GetParam();
    bool dispatched = false;
    auto answer = row.wait_with_broken_lock(next_command_id(row.caller_prefix), [&] {
        dispatched = true;
        return queued();
    });
    expect_failure(answer, row.lock_failure);
    EXPECT_FALSE(dispatched);
}

TEST_P(PendingResponseFamily, AFailedDispatchAnswersItsTextAndRemovesTheEntry)
{
    auto const& row = GetParam();
    auto id = next_command_id(row.caller_prefix);
    bool present_while_queuing = false;
    // Fails after the entry was registered, so the wait itself has to take the entry out again.
    // Otherwise each failed send would leave one behind.
    auto answer = row.wait(id, DEADLINE, [&]() -> DispatchResult {
        present_while_queuing = row.contains(id);
        return std::unexpected("local Gateway command channel is not ready");
    });
    EXPECT_TRUE(present_while_queuing);
    // The dispatcher's text is passed on unchanged in every family, and the session family adds
    // its code to it.
    expect_failure(answer, Failure{row.dispatch_failed_code, "local Gateway command channel is not ready"});
    EXPECT_FALSE(row.contains(id));
}

// Both replies arrive before the waiter looks. The second must neither overwrite the first nor
// create a new entry, which the final contains check would reveal.
TEST_P(PendingResponseFamily, ASecondReplyWithTheSameIdentifierIsDiscarded)
{
    auto const& row = GetParam();
    auto id = next_command_id(row.caller_prefix);
    auto answer = row.wait(id, DEADLINE, [&] {
        row.resolve(id, Json("first"));
        row.resolve(id, Json("second"));
        return queued();
    });
    EXPECT_EQ(answer.value, Json("first"));
    EXPECT_FALSE(row.contains(id));
}

// Keyed by identifier, a second query neither displaces the first nor takes its reply (the configuration and
// runtime-dependency registries included).
TEST_P(PendingResponseFamily, TwoWaitingQueriesEachGetTheirOwnReply)
{
    auto const& row = GetParam();
    auto first_id = next_command_id(row.caller_prefix);
    auto second_id = next_command_id(row.caller_prefix);
    EventCounter queued_frames;
    // Starts a waiter on its own thread. The identifier is copied into the thread, but answer
    // refers to the caller's variable, which must stay alive and unread until the join.
    auto wait_for = [&](std::string const& id, Answer& answer) {
        return std::thread([&, id] {
            answer = row.wait(id, DEADLINE, [&] {
                queued_frames.add();
                return queued();
            });
        });
    };
    Answer first;
    Answer second;
    auto first_waiter = wait_for(first_id, first);
    auto second_waiter = wait_for(second_id, second);
    // Replies may be sent only once both entries exist, since a reply without an entry is
    // discarded and its waiter would time out.
    bool both_waiting = queued_frames.wait_for_count(2);
    // Answered in the opposite order to the one in which the threads were started, so that handing
    // replies out by position would be likely to swap them.
    row.resolve(second_id, Json("second"));
    row.resolve(first_id, Json("first"));
    // The joins come before any ASSERT, because an ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    first_waiter.join();
    second_waiter.join();

    ASSERT_TRUE(both_waiting);
    EXPECT_EQ(first.value, Json("first")) << first.message;
    EXPECT_EQ(second.value, Json("second")) << second.message;
}

// Names each case after its row. GoogleTest accepts only letters, digits and underscores here and
// needs the names to be unique, so row names must keep to that.
INSTANTIATE_TEST_SUITE_P(Families, PendingResponseFamily, ::testing::ValuesIn(all_families()),
                         [](auto const& info) { return info.param.name; });

TEST(PendingResponses, FailAllWakesEveryWaiterOfEveryFamilyWithItsChannelClosedFailure)
{
    auto rows = all_families();
    // Sized in advance so that each thread writes to its own element and the vector never
    // reallocates under them.
    std::vector<Answer> answers(rows.size());
    std::vector<std::thread> waiters;
    EventCounter queued_frames;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The index is copied because the loop variable changes while the thread runs.
        waiters.emplace_back([&, i] {
            answers[i] = rows[i].wait(next_command_id(rows[i].caller_prefix), DEADLINE, [&] {
                queued_frames.add();
                return queued();
            });
        });
    }
    // Waits for every family to be registered, since a waiter that came after the call below would
    // not be woken by it.
    bool all_waiting = queued_frames.wait_for_count(static_cast<int>(rows.size()));
    fail_all_pending_responses();
    for (auto& waiter : waiters)
        waiter.join();

    ASSERT_TRUE(all_waiting);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Families that share a registry still get their own texts, so the text must come from the
        // waiter's family and not from the registry.
        expect_failure(answers[i], rows[i].channel_closed);
    }
}

// Calls the typed functions directly, because the rows can only resolve with a value. The session
// failure has retryable set to false, so a waiter that replaced it with a retryable failure of its
// own would be caught.
TEST(PendingResponses, TheGatewaysFailureReachesTheWaiterAsTheReaderMadeIt)
{
    auto session_id = next_command_id("desktop_session_list");
    auto session = wait_for_pending_response(pending_session_response_state(), session_id, SESSION_FAMILY, DEADLINE, [&] {
        resolve_pending_session_response(
            session_id, std::unexpected(SessionQueryFailure("gateway.session_query.failed", "no such session", false)));
        return queued();
    });
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), SessionQueryFailure("gateway.session_query.failed", "no such session", false));

    auto config_id = next_command_id("desktop_config_get");
    auto config = wait_for_pending_response(pending_config_response_state(), config_id, CONFIG_FAMILY, DEADLINE, [&] {
        resolve_pending_config_response_result(config_id, std::unexpected("Gateway config.get failed"));
        return queued();
    });
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), "Gateway config.get failed");
}

// NB: Poisoning is permanent, so it happens in a fresh child process running this test alone.
TEST(PendingResponsesDeathTest, ABrokenRegistryFailsOnlyItsOwnFamily)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // What the child process learns cannot be seen by the parent, so all checks are folded into
    // the exit code: 0 only if every one of them held.
    EXPECT_EXIT(
        {
            pending_config_response_state().poison_for_test();
            bool dispatched = false;
            auto config = wait_for_pending_response(pending_config_response_state(), "cmd_desktop_config_get_1_1",
                                                    CONFIG_FAMILY, DEADLINE, [&] {
                                                        // Must never run, because the wait fails on the
                                                        // broken lock first.
                                                        dispatched = true;
                                                        return queued();
                                                    });
            // Replies, clears and the end of a Gateway run pass over the broken registry without effect.
            resolve_pending_config_response_result("cmd_desktop_config_get_1_1", Json::object());
            clear_pending_config_response("cmd_desktop_config_get_1_1");
            fail_all_pending_responses();

            auto workspace = wait_for_pending_response(pending_workspace_response_state(), "cmd_desktop_workspace_x_1_2",
                                                       WORKSPACE_FAMILY, DEADLINE, [&] {
                                                           // Comes after fail_all_pending_responses, so it also
                                                           // shows that ending one run leaves a healthy
                                                           // registry open for new queries.
                                                           resolve_pending_workspace_response(
                                                               "cmd_desktop_workspace_x_1_2", Json(1));
                                                           return queued();
                                                       });
            bool config_refused = !config && config.error() == "failed to acquire config response lock";
            bool workspace_answered = workspace && *workspace == Json(1);
            std::exit(config_refused && !dispatched && workspace_answered ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
