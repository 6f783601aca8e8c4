// Reading frames from and writing frames to a child's pipes, and sharing the input and output pipes, against real
// pipes.
#include "app/command_state/direct_reply_reader.h"
#include "app/command_state/pending_response_registries.h"
#include "gateway/runtime/frame_reader.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/stdin_lane.h"
#include "gateway/runtime/stdin_writer.h"
#include "gateway/runtime/stdout_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace gateway_runtime;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    platform_process::PipeEnd read;
    platform_process::PipeEnd write;
};

Pipe make_pipe()
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    return Pipe{platform_process::PipeEnd(fds[0]), platform_process::PipeEnd(fds[1])};
}

void put(Pipe const& pipe, std::string_view bytes) { ASSERT_TRUE(write_all(pipe.write, bytes, 1s)); }

} // namespace

TEST(GatewayLineReader, StripsLineEndsAndKeepsAnUnterminatedLastLine)
{
    auto pipe = make_pipe();
    put(pipe, "first\r\nsecond\n\nthird");
    pipe.write.close();
    GatewayLineReader reader(std::move(pipe.read));
    std::vector<std::string> lines;
    for (;;) {
        auto read = reader.read_line(1s);
        if (read.status != LineStatus::Line) {
            EXPECT_EQ(read.status, LineStatus::End);
            break;
        }
        lines.push_back(read.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "third"}));
}

// A line far larger than the room the reader keeps gives that room back once taken, and what was read past it
// still comes out as the next lines.
TEST(GatewayLineReader, AHugeLineGivesItsRoomBackAndKeepsWhatFollows)
{
    auto pipe = make_pipe();
    std::string const huge(std::size_t{9} << 20, 'y');
    std::thread writer([&] { put(pipe, huge + "\nnext\nlast\n"); });
    GatewayLineReader reader(std::move(pipe.read));
    auto const first = reader.read_line(5s);
    ASSERT_EQ(first.status, LineStatus::Line);
    EXPECT_EQ(first.text.size(), huge.size());
    reader.release_taken_line();
    std::vector<std::string> rest;
    for (int i = 0; i < 2; ++i)
        rest.emplace_back(reader.read_line(5s).text);
    writer.join();
    EXPECT_EQ(rest, (std::vector<std::string>{"next", "last"}));
}

TEST(ReadNextGatewayFrame, ErrorTextsForEachWayAReadEnds)
{
    auto pipe = make_pipe();
    put(pipe, "{\"type\":\"lifecycle\"}\n\nnot json\n{\"a\":1} {\"b\":2}\n");
    GatewayLineReader reader(std::move(pipe.read));
    auto frame = read_next_gateway_frame(reader, 1s);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["type"], "lifecycle");
    for (int i = 0; i < 3; ++i) {
        auto bad = read_next_gateway_frame(reader, 1s);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().starts_with("Gateway stdout emitted invalid JSON frame: ")) << bad.error();
    }
    auto timed_out = read_next_gateway_frame(reader, 20ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "timed out waiting for Gateway frame");
    pipe.write.close();
    auto closed = read_next_gateway_frame(reader, 1s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Gateway stdout closed before expected frame");
}

TEST(ReadUntilGatewayFrame, DropsOtherFramesAndEndsOnAStopRequest)
{
    auto pipe = make_pipe();
    put(pipe, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    GatewayLineReader reader(std::move(pipe.read));
    auto third = read_until_gateway_frame(reader, 1s, [](Json const& frame) { return frame["n"] == 3; });
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)["n"], 3);

    platform_process::Wakeup stop;
    stop.signal();
    auto stopped = read_until_gateway_frame(reader, 10s, [](Json const&) { return true; }, stop.fd());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), SUPERVISOR_STOPPED);
}

TEST(WriteGatewayCommandFrame, WritesTheFrameAndOneLineFeed)
{
    auto pipe = make_pipe();
    std::string const frame(40000, 'x');
    ASSERT_TRUE(write_gateway_command_frame(pipe.write, frame, 1s));
    pipe.write.close();
    GatewayLineReader reader(std::move(pipe.read));
    auto line = reader.read_line(1s);
    EXPECT_EQ(line.status, LineStatus::Line);
    EXPECT_EQ(line.text, frame);
    EXPECT_EQ(reader.read_line(1s).status, LineStatus::End);
}

TEST(WriteGatewayCommandFrame, AReaderThatStopsReadingHitsTheChunkDeadline)
{
    auto pipe = make_pipe();
    ASSERT_EQ(::fcntl(pipe.write.fd(), F_SETPIPE_SZ, 65536), 65536);
    std::string frame = R"({"commandId":"cmd_big","payload":{"name":"big.frame","params":{"blob":")";
    frame.append(100000, 'y');
    frame += R"("}},"type":"command"})";
    auto wrote = write_gateway_command_frame(pipe.write, frame, 30ms);
    ASSERT_FALSE(wrote);
    // Four chunks of 16384 bytes fill the pipe; the fifth cannot finish.
    EXPECT_EQ(wrote.error(), "Gateway stdin write timed out (bytes_written=65536/" + std::to_string(frame.size()) +
                                 ", frame_type=command, command=big.frame, commandId=cmd_big)");

    auto junk = write_gateway_command_frame(pipe.write, "not json at all", 30ms);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error(), "Gateway stdin write timed out (bytes_written=0/15, frame_type=unknown, command=unknown, "
                            "commandId=unknown)");
}

TEST(WriteGatewayCommandFrame, AGoneReaderIsAnErrorNotASignal)
{
    auto pipe = make_pipe();
    pipe.read.close();
    auto wrote = write_gateway_command_frame(pipe.write, "{}", 1s);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "write: Broken pipe");
}

// A child that writes its answers before it reads on (as a busy child does, once its output pipe is full) would
// stall a frame waiting for room; with the reader given, its output is read while the frame waits, and comes out
// later whole and in order.
TEST(WriteGatewayCommandFrame, ReadsTheChildsOutputWhileItWaitsForRoom)
{
    auto input = make_pipe();
    auto output = make_pipe();
    ASSERT_EQ(::fcntl(input.write.fd(), F_SETPIPE_SZ, 65536), 65536);
    ASSERT_EQ(::fcntl(output.write.fd(), F_SETPIPE_SZ, 65536), 65536);
    std::string const answer(1000, 'a');
    constexpr int ANSWERS = 300; // far more than the output pipe holds
    std::string const frame(200000, 'f');
    std::string received;
    std::jthread child([&] {
        for (int i = 0; i < ANSWERS; ++i)
            ASSERT_TRUE(write_all(output.write, std::to_string(i) + answer + "\n", 5s));
        output.write.close();
        GatewayLineReader frames(std::move(input.read));
        auto line = frames.read_line(5s);
        received = line.text;
    });
    GatewayLineReader reader(std::move(output.read));
    ASSERT_TRUE(write_gateway_command_frame(input.write, frame, 5s, -1, 0, &reader));
    child.join();
    EXPECT_EQ(received, frame);
    for (int i = 0; i < ANSWERS; ++i) {
        auto line = reader.read_line(1s);
        ASSERT_EQ(line.status, LineStatus::Line);
        ASSERT_EQ(line.text, std::to_string(i) + answer);
    }
    EXPECT_EQ(reader.read_line(1s).status, LineStatus::End);
}

// A sender writes its frame itself only when nothing can come before it; what the pipe leaves over is the loop's
// to finish, byte for byte, before anything else.
TEST(StdinLane, ASenderWritesOnlyWhenTheLaneIsFreeAndTheLoopFinishesItsFrame)
{
    auto pipe = make_pipe();
    ASSERT_EQ(::fcntl(pipe.write.fd(), F_SETPIPE_SZ, 65536), 65536);
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    StdinLane lane(pipe.write, wakeup);
    GatewayLineReader reader(std::move(pipe.read));

    std::string small = "{\"n\":1}";
    ASSERT_TRUE(lane.try_write(small));
    EXPECT_EQ(reader.read_line(1s).text, "{\"n\":1}");

    lane.note_queued(); // a frame waits in the queue: nobody may pass it
    std::string passing = "{\"n\":2}";
    EXPECT_FALSE(lane.try_write(passing));
    {
        auto hold = lane.hold();
        lane.note_taken(hold);
        std::jthread other([&] { EXPECT_FALSE(lane.try_write(passing)) << "the loop holds the lane"; });
    }

    std::string large(200'000, 'q');
    std::string const sent = large;
    wakeup->clear();
    ASSERT_TRUE(lane.try_write(large));
    EXPECT_TRUE(platform_process::wait_ready(std::array{platform_process::WaitItem{.fd = wakeup->fd()}}, 0ms)->at(0))
        << "the loop is woken for the rest";
    EXPECT_FALSE(lane.try_write(passing)) << "a half-written frame comes first";
    std::optional<PartialFrame> partial;
    {
        auto hold = lane.hold();
        partial = lane.take_partial(hold);
    }
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->written, 65536u);
    std::jthread drain([&] { EXPECT_EQ(reader.read_line(5s).text, sent); });
    EXPECT_TRUE(write_gateway_command_frame(pipe.write, partial->text, 5s, -1, partial->written));
    drain.join();

    lane.close();
    EXPECT_FALSE(lane.try_write(passing));
}

// Senders and the loop at once, small frames and ones larger than the pipe: every frame arrives whole, once, and
// each sender's frames in their order (the frames a sender could not write itself go through the queue).
TEST(StdinLane, SendersAndTheLoopAtOnceKeepEveryFrameWholeAndInOrder)
{
    auto pipe = make_pipe();
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto channel = make_channel<std::string>(64, wakeup);
    StdinLane lane(pipe.write, wakeup);
    constexpr int SENDERS = 3;
    constexpr int FRAMES = 60;
    auto frame_of = [](int sender, int n) {
        return std::to_string(sender) + ":" + std::to_string(n) + ":" + std::string(n % 7 == 0 ? 150'000 : 40, 'f');
    };

    std::atomic<int> senders_left = SENDERS;
    std::jthread loop([&] {
        for (;;) {
            bool const senders_done = senders_left == 0; // read first: whatever they left is in lane or queue now
            auto hold = lane.hold();
            std::optional<PartialFrame> frame = lane.take_partial(hold);
            if (!frame) {
                auto received = channel.receiver.try_receive();
                if (received.item) {
                    lane.note_taken(hold);
                    frame = PartialFrame{.text = std::move(*received.item), .written = 0};
                } else if (senders_done) {
                    return;
                }
            }
            if (!frame) {
                hold.unlock();
                std::this_thread::yield();
                continue;
            }
            ASSERT_TRUE(write_gateway_command_frame(pipe.write, frame->text, 5s, -1, frame->written));
        }
    });
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < SENDERS; ++sender)
        senders.emplace_back([&, sender] {
            for (int n = 0; n < FRAMES; ++n) {
                std::string text = frame_of(sender, n);
                if (lane.try_write(text))
                    continue;
                lane.note_queued();
                ASSERT_TRUE(channel.sender.send_for(std::move(text), 5s));
            }
            --senders_left;
        });

    GatewayLineReader reader(std::move(pipe.read));
    std::map<int, int> next;
    for (int i = 0; i < SENDERS * FRAMES; ++i) {
        auto line = reader.read_line(5s);
        ASSERT_EQ(line.status, LineStatus::Line);
        int const sender = line.text[0] - '0';
        int const n = std::stoi(line.text.substr(2));
        ASSERT_EQ(n, next[sender]++) << "sender " << sender << " out of order";
        ASSERT_EQ(line.text, frame_of(sender, n));
    }
}

namespace {

std::string lane_reply_id(int n) { return "cmd_desktop_mcp_editable_lanetest_" + std::to_string(n); }

// The Gateway's reply to command n, with n as its data.
std::string lane_reply_line(int n)
{
    return R"({"type":"result","commandId":")" + lane_reply_id(n) + R"(","payload":{"ok":true,"data":)" +
           std::to_string(n) + "}}\n";
}

// The child's output as a pipe, shared by waiters and a stand-in stream loop through a published lane.
class StdoutLaneTest : public ::testing::Test {
protected:
    StdoutLaneTest() { command_state::publish_direct_reply_reader(lane); }
    ~StdoutLaneTest() override
    {
        command_state::withdraw_direct_reply_reader(lane.get());
        lane->close();
    }

    Pipe pipe = make_pipe();
    GatewayLineReader reader{std::move(pipe.read)};
    platform_process::Wakeup wakeup;
    std::shared_ptr<StdoutLane> lane = std::make_shared<StdoutLane>(reader, wakeup);
    command_state::PendingTextResponses& registry = command_state::pending_mcp_editable_response_state();
};

} // namespace

// Waiters that read the output themselves beside a loop like the stream loop: every line is handled once and in
// order. When the loop takes a line that is not a reply (an event, a broken line), each reply before it has been
// delivered and none after it; each waiter gets its own replies.
TEST_F(StdoutLaneTest, WaitersAndTheLoopHandleEveryLineOnceAndInOrder)
{

    constexpr int LINES = 400;
    constexpr int WAITERS = 3;
    // Every fifth line is the loop's: an event, now and then a broken line or an empty one instead.
    auto is_reply = [](int n) { return n % 5 != 0; };
    std::vector<runtime::ReplyReceiver<command_state::TextResponse>> receivers;
    std::vector<int> reply_lines;
    for (int n = 0; n < LINES; ++n) {
        if (!is_reply(n))
            continue;
        auto [sender, receiver] = runtime::make_reply_slot<command_state::TextResponse>();
        ASSERT_TRUE(registry.insert(lane_reply_id(n), std::move(sender)));
        receivers.push_back(std::move(receiver));
        reply_lines.push_back(n);
    }

    std::vector<int> loop_lines;
    std::atomic<int> loop_count = 0;
    // How many lines the loop has taken once line n is handled.
    auto loop_count_after = [&](int n) {
        int count = 0;
        for (int k = 0; k <= n; ++k)
            count += is_reply(k) ? 0 : 1;
        return count;
    };
    auto loop_takes = [&](int n) {
        loop_lines.push_back(n);
        ++loop_count;
        for (int reply : reply_lines)
            EXPECT_EQ(registry.contains(lane_reply_id(reply)), reply > n) << "reply " << reply << " at line " << n;
    };
    std::jthread loop([&] {
        bool cleared = false;
        bool watch_again = false; // as the stream loop: after an idle wait or something handled
        for (;;) {
            {
                auto hold = lane->try_hold(StdoutLane::WhenHeld::LeaveLoop);
                if (hold) {
                    std::optional<Json> frame = lane->take_left_frame(hold);
                    if (!frame && reader.has_pending()) {
                        watch_again = true;
                        auto line = reader.take_pending();
                        if (line.status != LineStatus::Line)
                            break;
                        if (line.text.empty())
                            continue;
                        auto parsed = parse_gateway_frame(line.text);
                        if (!parsed) {
                            loop_takes(std::stoi(std::string(line.text.substr(line.text.find('#') + 1))));
                            continue;
                        }
                        frame = std::move(*parsed);
                    }
                    if (frame) {
                        watch_again = true;
                        if (!resolve_registry_reply(*frame))
                            loop_takes(frame->at("n").get<int>());
                        continue;
                    }
                }
            }
            // As the stream loop: the wake-up is cleared and everything looked at once more before the wait.
            if (!cleared) {
                wakeup.clear();
                cleared = true;
                continue;
            }
            cleared = false;
            auto const output = lane->loop_wait(std::exchange(watch_again, false));
            std::array items{platform_process::WaitItem{.fd = output.fd},
                             platform_process::WaitItem{.fd = wakeup.fd()}};
            // Output is always on its way while the loop waits here, so a wait that the lane did not limit and that
            // times out is a lost wake-up.
            auto ready = platform_process::wait_ready(items, output.timeout.value_or(5s));
            ASSERT_TRUE(ready);
            watch_again = !ready->at(0) && !ready->at(1);
            if (watch_again && !output.timeout) {
                ADD_FAILURE() << "the loop was not woken for output left to it";
                break;
            }
            if (ready->at(0)) {
                if (auto hold = lane->try_hold(StdoutLane::WhenHeld::WakeLoop))
                    reader.fill();
            }
        }
    });
    // Lines come in small groups, each written at once and handled before the next: a waiter then usually reads a
    // group itself, a reply and what follows it in one read.
    std::jthread writer([&] {
        auto handled = [&](int n) {
            return is_reply(n) ? !registry.contains(lane_reply_id(n)) : loop_count.load() >= loop_count_after(n);
        };
        for (int first = 0; first < LINES;) {
            int const end = std::min(LINES, first + 1 + first % 4);
            std::string group;
            for (int n = first; n < end; ++n) {
                if (is_reply(n))
                    group += lane_reply_line(n);
                else if (n % 35 == 0)
                    group += "{broken #" + std::to_string(n) + "\n\n";
                else
                    group += R"({"type":"event","n":)" + std::to_string(n) + "}\n";
            }
            put(pipe, group);
            auto const deadline = std::chrono::steady_clock::now() + 5s;
            while (!handled(end - 1) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (!handled(end - 1)) {
                ADD_FAILURE() << "line " << end - 1 << " was never handled";
                break;
            }
            first = end;
        }
        pipe.write = platform_process::PipeEnd(); // the end of the output ends the loop
    });
    std::vector<std::jthread> waiters;
    for (int w = 0; w < WAITERS; ++w)
        waiters.emplace_back([&, w] {
            for (std::size_t i = w; i < receivers.size(); i += WAITERS) {
                auto reply = command_state::wait_for_reply(receivers[i], 10s);
                ASSERT_TRUE(reply && *reply) << "reply of line " << reply_lines[i];
                EXPECT_EQ(**reply, Json(reply_lines[i]));
            }
        });
    writer.join();
    loop.join();
    for (int reply : reply_lines)
        registry.remove(lane_reply_id(reply)); // after a failure no waiter waits out its time-out
    waiters.clear();

    std::vector<int> expected;
    for (int n = 0; n < LINES; ++n) {
        if (!is_reply(n))
            expected.push_back(n);
    }
    EXPECT_EQ(loop_lines, expected);
    command_state::withdraw_direct_reply_reader(lane.get());
    lane->close();
    EXPECT_FALSE(lane->read_replies(std::chrono::steady_clock::now() + 1s, [] { return false; }))
        << "a closed lane reads no more";
}

// The first waiter to read switches the loop's watch off. A loop already waiting on the watch with no time-out is
// woken for that, and once it has waited idle with no waiter reading it watches again and finds the output that
// came meanwhile.
TEST_F(StdoutLaneTest, TheLoopLearnsThatTheWatchWentOffAndWatchesAgainWhenIdle)
{

    auto const before = lane->loop_wait(false);
    EXPECT_FALSE(before.timeout) << "the watch is on: the loop waits as long as it takes";
    auto [sender, receiver] = runtime::make_reply_slot<command_state::TextResponse>();
    ASSERT_TRUE(registry.insert(lane_reply_id(0), std::move(sender)));
    put(pipe, lane_reply_line(0));
    auto reply = command_state::wait_for_reply(receiver, 10s); // read on this thread, as the loop waits
    EXPECT_TRUE(reply && *reply);
    put(pipe, R"({"type":"event","n":1})" "\n");

    // The wait the loop began before the waiter came ends now, although the output is no longer watched.
    std::array items{platform_process::WaitItem{.fd = before.fd}, platform_process::WaitItem{.fd = wakeup.fd()}};
    auto ready = platform_process::wait_ready(items, 5s);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->at(1)) << "the loop was not told that the watch went off";
    wakeup.clear();

    auto const off = lane->loop_wait(false);
    ASSERT_EQ(off.timeout, WATCH_OFF_LOOK);
    auto const on = lane->loop_wait(true);
    EXPECT_FALSE(on.timeout);
    std::array watch{platform_process::WaitItem{.fd = on.fd}};
    ready = platform_process::wait_ready(watch, 5s);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->at(0)) << "the event that came while the watch was off";
}

// A waiter turned away while another reads waits on its slot, and the loop reads its reply: the one reading
// switches the watch on again when it lets go.
TEST_F(StdoutLaneTest, AWaiterTurnedAwayLeavesTheWatchOnForTheLoop)
{
    auto [sender, receiver] = runtime::make_reply_slot<command_state::TextResponse>();
    ASSERT_TRUE(registry.insert(lane_reply_id(0), std::move(sender)));
    std::jthread reading([&] {
        auto reply = command_state::wait_for_reply(receiver, 10s);
        EXPECT_TRUE(reply && *reply);
    });
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (lane->try_hold(StdoutLane::WhenHeld::LeaveLoop) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield(); // until the waiter holds the reader
    EXPECT_FALSE(lane->read_replies(std::chrono::steady_clock::now() + 1s, [] { return true; }))
        << "a second waiter is turned away";
    put(pipe, lane_reply_line(0));
    reading.join();
    EXPECT_FALSE(lane->loop_wait(false).timeout) << "the watch is on again";
}
