// The dispatcher answers every accepted call exactly once, at the time its kind says.
#include "core/bridge/dispatcher.h"
#include "support/answer_value.h"

#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/shared_states_test_access.h"
#include "support/silent_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Collects answers from whichever thread sends them.
class Answers {
public:
    // The returned callback holds a pointer to this object, so the object must outlive each call
    // that has not been answered yet.
    ReplyChannel channel()
    {
        return [this](CommandResult result) {
            std::lock_guard lock(m_mutex);
            // The result and the thread id are appended under one lock, so the same index in both
            // lists refers to the same answer even when several threads reply at once.
            m_results.push_back(std::move(result));
            m_thread_ids.push_back(std::this_thread::get_id());
            m_changed.notify_all();
        };
    }
    // Returns at once when enough answers are already in, because the condition is tested before
    // sleeping. After ten seconds without them it gives false, so a lost answer fails the test
    // instead of hanging it.
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_results.size() >= count; });
    }
    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_results.size();
    }
    // An index with no answer yet makes vector::at throw, so asynchronous tests call wait_for()
    // first.
    ValueResult at(std::size_t i)
    {
        std::lock_guard lock(m_mutex);
        return answer_value(m_results.at(i));
    }
    std::thread::id thread_at(std::size_t i)
    {
        std::lock_guard lock(m_mutex);
        return m_thread_ids.at(i);
    }

private:
    // Guards both lists below; replies may arrive on a worker while the test thread reads.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CommandResult> m_results;
    std::vector<std::thread::id> m_thread_ids;
};

// Answers with the command's name and ignores the payload, so a test can tell from the answer
// which command ran.
CommandResult echo_payload(CommandContext& context) { return Json(std::string(context.command())); }
CommandResult throws(CommandContext&) { throw std::runtime_error("boom"); }

// Places a dummy for each of the six listed state types, so commands that take shared state can be
// dispatched without the real services behind them.
SharedStates all_states()
{
    SharedStates states;
    for (auto type : {StateType::RendererFsAccess, StateType::GatewayRuntimeState, StateType::ScreenshotCaptureManager,
                      StateType::TemplatePackageBrokerState, StateType::TemplateUploadCancellationRegistry,
                      StateType::KnowledgeUploadCancellationRegistry})
        SharedStatesTestAccess::fill_with_dummy(states, type);
    return states;
}

struct DispatcherTest : ::testing::Test {
    test_support::SilentApp app{{.task_threads = 2}};
    SharedStates states = all_states();
    Answers answers;

    std::unique_ptr<CommandDispatcher> make(std::vector<CommandBinding> const& bindings)
    {
        // Tests pass a temporary list, so it is copied into the fixture and the bindings given to
        // create() live on after that list is gone. A second call to make() in one test would
        // replace the bindings of the first dispatcher.
        m_bindings = bindings;
        auto dispatcher = CommandDispatcher::create({CommandBindings(m_bindings)}, states, app);
        // An EXPECT is used because the ASSERT macros return without a value and do not compile in
        // a function that returns one. After a refusal the caller gets null.
        EXPECT_TRUE(dispatcher.has_value());
        return dispatcher ? std::move(*dispatcher) : nullptr;
    }
    Invocation call(std::string name, Json payload = Json::object())
    {
        // Every call of a test replies into the same collector, so answer indexes follow the order
        // of arrival, not the order of sending.
        return Invocation{.command = std::move(name), .payload = std::move(payload), .reply = answers.channel()};
    }

private:
    std::vector<CommandBinding> m_bindings;
};

} // namespace

TEST_F(DispatcherTest, InlineAndSynchronousAnswerBeforeReturning)
{
    auto dispatcher = make({{"ping", echo_payload}, {"get_log_paths", echo_payload}});
    ASSERT_TRUE(dispatcher->handle_command(call("ping")));
    // The count is read without waiting: it can be 1 only if the answer came before
    // handle_command() returned.
    ASSERT_EQ(answers.size(), 1u);
    // The payload is a bare string instead of an object, and the command still succeeds.
    ASSERT_TRUE(dispatcher->handle_command(call("get_log_paths", Json("anything"))));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(*answers.at(1), "get_log_paths");
    EXPECT_EQ(answers.thread_at(1), std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsynchronousAnswersFromATaskEvenWhenArgumentsFail)
{
    auto dispatcher = make({{"list_sessions", echo_payload}});
    ASSERT_TRUE(dispatcher->handle_command(call("list_sessions")));
    // The reply comes from another thread, so the test has to wait before it reads the answer.
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_NE(answers.thread_at(0), std::this_thread::get_id());

    // A required argument missing still makes handle_command answer true; the failure comes from the task.
    ASSERT_TRUE(dispatcher->handle_command(call("delete_session")));
    ASSERT_TRUE(answers.wait_for(2));
    // No body is bound to delete_session here, yet the answer names the missing key, so the
    // arguments are checked before the lack of a body is reported.
    EXPECT_EQ(answers.at(1).error().value(),
              "invalid args `sessionId` for command `delete_session`: command delete_session missing required key "
              "sessionId");
}

TEST_F(DispatcherTest, UnknownNamesAreRefusedUntouched)
{
    // No bodies are bound, which does not affect this test: a name is refused for not being a
    // command, while a known command without a body is accepted and answered with an error.
    auto dispatcher = make({});
    for (std::string name : {"Ping", "ping ", "pin", ""}) {
        SCOPED_TRACE(name);
        auto invocation = call(name);
        // std::move is just a cast, and a refusal must leave the invocation as it was. That is why
        // it is read again below.
        EXPECT_FALSE(dispatcher->handle_command(std::move(invocation)));
        // NB: The refused call keeps its reply channel so the shell can answer "not found".
        ASSERT_TRUE(static_cast<bool>(invocation.reply));
        EXPECT_EQ(invocation.command, name);
    }
    // A refusal sends nothing itself; four refused calls leave the collector empty.
    EXPECT_EQ(answers.size(), 0u);
}

TEST_F(DispatcherTest, BodiesNotBuiltAndThrowingBodiesStillAnswerOnce)
{
    auto dispatcher = make({{"ping", throws}});
    ASSERT_TRUE(dispatcher->handle_command(call("ping")));
    // A known command with no body bound. It is accepted like the others, and the answer carries
    // the error.
    ASSERT_TRUE(dispatcher->handle_command(call("desktop_e2e_runtime_active")));
    // Two calls and exactly two answers: the exception led neither to silence nor to a second
    // reply.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.at(0).error().value(), "command ping failed: boom");
    EXPECT_EQ(answers.at(1).error().value(), "desktop_e2e_runtime_active is not implemented yet");
    EXPECT_FALSE(dispatcher->is_implemented("desktop_e2e_runtime_active"));
}

// What the steps a body left for after its answer saw of the answers, in the order they ran.
Answers* s_answers_for_steps = nullptr;
std::vector<std::size_t> s_answers_seen_by_steps;

// Leaves two steps behind. The first throws after noting what it saw, so the second runs only if
// the dispatcher catches the exception and carries on.
CommandResult leaves_work_for_after_the_answer(CommandContext& context)
{
    // The steps capture nothing and reach the test's collector through the static pointer, which
    // must be set before the call.
    context.after_answer([] {
        s_answers_seen_by_steps.push_back(s_answers_for_steps->size());
        throw std::runtime_error("late");
    });
    context.after_answer([] { s_answers_seen_by_steps.push_back(s_answers_for_steps->size()); });
    return Json("done");
}

TEST_F(DispatcherTest, WorkLeftForAfterTheAnswerRunsOnceItIsOutInOrderPastAThrow)
{
    s_answers_for_steps = &answers;
    // The list is static and keeps its contents between runs in one process, so it is emptied
    // first.
    s_answers_seen_by_steps.clear();
    auto dispatcher = make({{"ping", leaves_work_for_after_the_answer}});
    ASSERT_TRUE(dispatcher->handle_command(call("ping")));
    // Each step saw one answer already sent. A 0 would mean a step ran too early, and a single
    // entry would mean the exception stopped the second step.
    EXPECT_EQ(s_answers_seen_by_steps, (std::vector<std::size_t>{1, 1}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(*answers.at(0), "done");
}

TEST_F(DispatcherTest, SynchronousBodiesMayRunOnTheBlockingPool)
{
    auto dispatcher = make({{"create_recent_logs_zip", echo_payload, RunOn::BlockingPool}});
    // The limit is a text where a number is expected, so the call fails on its arguments and the
    // body never reaches the pool.
    ASSERT_TRUE(dispatcher->handle_command(call("create_recent_logs_zip", Json{{"limit", "x"}})));
    // Argument errors are still answered at once, on the caller.
    ASSERT_EQ(answers.size(), 1u);
    // Without a limit the call is valid, so this one does run on the pool and has to be waited
    // for.
    ASSERT_TRUE(dispatcher->handle_command(call("create_recent_logs_zip")));
    ASSERT_TRUE(answers.wait_for(2));
    EXPECT_EQ(*answers.at(1), "create_recent_logs_zip");
    EXPECT_NE(answers.thread_at(1), std::this_thread::get_id());
}

// Sleeps as long as the call's "ms" says, then answers it: a slow call ahead must not be overtaken by a fast one.
CommandResult sleep_then_echo(CommandContext& context)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(context.get<std::uint64_t>("ms")));
    // Answering with the delay marks the call, so the test can recognise its place in the order.
    return Json(context.get<std::uint64_t>("ms"));
}

TEST_F(DispatcherTest, CallsOfOneLaneTakeEffectInTheOrderTheyArrivedOffTheCaller)
{
    // Two commands of one lane, and one of another lane that must not wait behind them.
    auto dispatcher = make({{"get_api_key", sleep_then_echo, RunOn::BlockingPool, CommandLane::KeyStore},
                            {"has_api_key", sleep_then_echo, RunOn::BlockingPool, CommandLane::KeyStore},
                            {"renderer_fs_stat", echo_payload, RunOn::BlockingPool, CommandLane::RendererFiles}});
    // Slow and fast calls alternate. If they ran side by side, the calls with 0 would overtake the
    // one with 30; in lane order the answers read 30, 0, 20, 0, 10, 0.
    std::uint64_t const delays[] = {30, 0, 20, 0, 10, 0};
    // Even numbers go to get_api_key and odd ones to has_api_key, so the order has to hold across
    // two commands and not just within one.
    for (std::size_t i = 0; i < std::size(delays); ++i)
        ASSERT_TRUE(dispatcher->handle_command(call(i % 2 ? "has_api_key" : "get_api_key", Json{{"ms", delays[i]}})));
    ASSERT_TRUE(dispatcher->handle_command(call("renderer_fs_stat", Json{{"path", "/"}})));
    // Six calls of the key store lane and one of the other lane make seven answers.
    ASSERT_TRUE(answers.wait_for(std::size(delays) + 1));
    // It was sent last but does not wait for the lane whose first call sleeps 30 milliseconds, so
    // it takes index 0. The loop below therefore starts at index 1.
    EXPECT_EQ(*answers.at(0), "renderer_fs_stat") << "the other lane answered first";
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        EXPECT_EQ(*answers.at(i + 1), delays[i]) << "answer " << i + 1;
        EXPECT_NE(answers.thread_at(i + 1), std::this_thread::get_id());
    }
}

TEST_F(DispatcherTest, AnAsynchronousCommandOfALaneStartsOnceTheLanesEarlierCallsTookEffect)
{
    // The lane comes from the binding, not from the command, so get_api_key can stand in as the
    // slow call of the file lane. The second command is asynchronous, and its lane is accepted
    // although it is bound with RunOn::Caller.
    auto dispatcher = make({{"get_api_key", sleep_then_echo, RunOn::BlockingPool, CommandLane::RendererFiles},
                            {"renderer_fs_sha256_file", echo_payload, RunOn::Caller, CommandLane::RendererFiles}});
    ASSERT_TRUE(dispatcher->handle_command(call("get_api_key", Json{{"ms", 30}})));
    ASSERT_TRUE(dispatcher->handle_command(call("renderer_fs_sha256_file", Json{{"path", "/"}})));
    ASSERT_TRUE(answers.wait_for(2));
    // The slow call must answer first; had the asynchronous command started at once, its name
    // would be here instead of 30.
    EXPECT_EQ(*answers.at(0), 30);
    EXPECT_EQ(*answers.at(1), "renderer_fs_sha256_file");
}

TEST(DispatcherCreate, RefusesUnknownAndDoubleBindings)
{
    test_support::SilentApp app{{.task_threads = 2}};
    SharedStates states;
    std::vector<CommandBinding> unknown = {{"no_such_command", echo_payload}};
    auto first = CommandDispatcher::create({CommandBindings(unknown)}, states, app);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "command body bound to unknown command no_such_command");
    // The same body under the same name is still refused: the name alone decides.
    std::vector<CommandBinding> twice = {{"ping", echo_payload}, {"ping", echo_payload}};
    auto second = CommandDispatcher::create({CommandBindings(twice)}, states, app);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "command ping bound twice");
    // A lane is refused for this command when its body would run on the caller. The tests above
    // bind it to a lane together with RunOn::BlockingPool.
    std::vector<CommandBinding> lane_on_loop = {{"get_api_key", echo_payload, RunOn::Caller, CommandLane::KeyStore}};
    auto third = CommandDispatcher::create({CommandBindings(lane_on_loop)}, states, app);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "command get_api_key has a lane but runs on the event loop");
}

namespace {

// Counts how often each call's body ran and how often its answer came, by the call's number.
struct CallCounts {
    // Guards both maps, which workers fill while the test thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, int> bodies;
    std::map<std::uint64_t, int> answers;
};

CallCounts& call_counts()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // it outlives the fixture and its workers.
    static CallCounts counts;
    return counts;
}

// The map passed in must be one of the two in call_counts(), because that object's mutex is the
// one taken here.
void count(std::map<std::uint64_t, int>& into, std::uint64_t call)
{
    auto& counts = call_counts();
    std::lock_guard lock(counts.mutex);
    // The first use of a number creates its entry at 0 and raises it to 1, so a repeated run or
    // answer shows as 2.
    ++into[call];
    counts.changed.notify_all();
}

CommandResult counting_async_body(CommandContext& context)
{
    // The session id is a text, so the call's number travels as a string and is parsed back here.
    count(call_counts().bodies, std::stoull(context.get<std::string>("sessionId")));
    return Json();
}

CommandResult counting_blocking_body(CommandContext& context)
{
    count(call_counts().bodies, context.get<std::uint64_t>("limit"));
    return Json();
}

} // namespace

// A body that ran twice would send a turn or delete a session twice, so under load every body must run
// once and every call must be answered once, whichever pool ran it.
TEST_F(DispatcherTest, UnderLoadEachBodyRunsOnceAndEachCallIsAnsweredOnce)
{
    auto dispatcher = make({{"delete_session", counting_async_body},
                            {"create_recent_logs_zip", counting_blocking_body, RunOn::BlockingPool}});
    // Half of the calls go to each command, 1000 apiece, so both ways of running a body are under
    // load at the same time.
    constexpr std::uint64_t CALLS = 2000;
    for (std::uint64_t i = 0; i < CALLS; ++i) {
        // The number is captured by value because the reply can come after the loop has moved on.
        ReplyChannel reply = [i](CommandResult) { count(call_counts().answers, i); };
        // The number is hidden in the payload: call 4 sends sessionId "4" and call 5 sends limit
        // 5, which lets each body report the call it served.
        Invocation invocation = i % 2 == 0
            ? Invocation{.command = "delete_session", .payload = Json{{"sessionId", std::to_string(i)}}, .reply = {}}
            : Invocation{.command = "create_recent_logs_zip", .payload = Json{{"limit", i}}, .reply = {}};
        invocation.reply = std::move(reply);
        ASSERT_TRUE(dispatcher->handle_command(std::move(invocation)));
    }
    auto& counts = call_counts();
    {
        // The inner block releases the mutex before the shutdown below. Holding it there could
        // block a worker inside count() while the shutdown waits for that worker.
        std::unique_lock lock(counts.mutex);
        // The size counts distinct calls, so a call answered twice cannot make up for one still
        // unanswered.
        ASSERT_TRUE(counts.changed.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return counts.answers.size() == CALLS; }));
    }
    // Once the runtime has shut down, every worker has finished, so a second run could no longer hide.
    app.runtime().shutdown();
    std::lock_guard lock(counts.mutex);
    // The sizes are checked before the loop because operator[] adds a zero entry for a missing
    // number. Using CALLS distinct keys and finding 1 for each number rules out both lost and
    // repeated runs.
    ASSERT_EQ(counts.bodies.size(), CALLS);
    ASSERT_EQ(counts.answers.size(), CALLS);
    for (std::uint64_t i = 0; i < CALLS; ++i) {
        ASSERT_EQ(counts.bodies[i], 1) << "body of call " << i;
        ASSERT_EQ(counts.answers[i], 1) << "answer of call " << i;
    }
}
