// The renderer file commands through the real dispatcher: a batch handed over without waiting for any answer
// takes effect exactly as the same calls made one at a time (run under the thread checker too).
#include "root_support/renderer_fs_fixture.h"
#include "support/answer_value.h"
#include "root_support/renderer_fs_sequence.h"

#include "core/bridge/dispatcher.h"

#include <condition_variable>
#include <mutex>

namespace renderer_fs_test {
namespace {

// Answers by call number, from whichever thread sends them.
class NumberedAnswers {
public:
    ReplyChannel channel(std::size_t number)
    {
        return [this, number](CommandResult result) {
            std::lock_guard lock(m_mutex);
            m_answers.emplace_back(number, result ? Json{{"ok", Json::parse(answer_text(*result))}} : Json{{"error", result.error().value()}});
            m_changed.notify_all();
        };
    }
    // The answers in call order once `count` have come; empty after the deadline.
    std::vector<Json> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_answers.size() >= count; }))
            return {};
        std::vector<Json> ordered(count);
        for (auto const& [number, answer] : m_answers)
            ordered.at(number) = answer;
        return ordered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::size_t, Json>> m_answers;
};

class RendererFsLaneTest : public RendererFsTest {
protected:
    enum class Send { OneAtATime, AllAtOnce };

    std::vector<Json> run(Send send)
    {
        plant_sequence_tree(outside / "granted", outside / "ws");
        auto dispatcher = CommandDispatcher::create({renderer_fs::command_bindings()}, states(), app());
        EXPECT_TRUE(dispatcher.has_value());
        if (!dispatcher)
            return {};
        auto const calls = order_sensitive_sequence(outside / "granted", outside / "ws");
        NumberedAnswers answers;
        for (std::size_t number = 0; number < calls.size(); ++number) {
            auto const& call = calls[number];
            EXPECT_TRUE((*dispatcher)->handle_command(Invocation{.command = call["cmd"].get<std::string>(),
                                                                 .payload = call["args"],
                                                                 .reply = answers.channel(number)}));
            if (send == Send::OneAtATime) {
                EXPECT_EQ(answers.wait_for(number + 1).size(), number + 1);
            }
        }
        auto all = answers.wait_for(calls.size());
        EXPECT_EQ(all.size(), calls.size());
        // The grants belong to the run; the next starts from none, as a new process would.
        EXPECT_TRUE(access().grants().with_locked([](RendererFsGrants& grants) { grants = {}; }).has_value());
        return all;
    }
};

TEST_F(RendererFsLaneTest, ABatchSentAtOnceAnswersAsTheCallsSentOneAtATime)
{
    auto const one_at_a_time = run(Send::OneAtATime);
    ASSERT_EQ(one_at_a_time.size(), 32u);
    // The batch means something only if its order matters: the first read is refused, the one after the grant not.
    EXPECT_EQ(one_at_a_time[0], (Json{{"error", "renderer fs access denied"}}));
    EXPECT_EQ(one_at_a_time[2], (Json{{"ok", "0123456789"}}));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto const at_once = run(Send::AllAtOnce);
        ASSERT_EQ(at_once.size(), one_at_a_time.size());
        for (std::size_t number = 0; number < at_once.size(); ++number)
            EXPECT_EQ(at_once[number], one_at_a_time[number]) << "call " << number;
    }
}

} // namespace
} // namespace renderer_fs_test
