// Reading frames from and writing frames to a child's pipes, and sharing the input pipe, against real pipes.
#include "gateway/runtime/frame_reader.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/stdin_lane.h"
#include "gateway/runtime/stdin_writer.h"

#include <gtest/gtest.h>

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

// A pipe that holds 64 KiB.
Pipe make_64k_pipe()
{
    auto pipe = make_pipe();
    EXPECT_EQ(::fcntl(pipe.write.fd(), F_SETPIPE_SZ, 65536), 65536);
    return pipe;
}

// A lane over a pipe of 64 KiB, its reading end read as lines.
struct LaneOverPipe {
    Pipe pipe = make_64k_pipe();
    std::shared_ptr<platform_process::Wakeup> wakeup = std::make_shared<platform_process::Wakeup>();
    StdinLane lane{pipe.write, wakeup};
    GatewayLineReader reader{std::move(pipe.read)};
};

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
    LaneOverPipe over;
    auto& [pipe, wakeup, lane, reader] = over;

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

// A frame begun goes out while it is made: nothing passes it, the pipe takes what it has room for, and what is
// left when it is finished is the loop's, which is woken for it and for any frame queued meanwhile.
TEST(StdinLane, AFrameBegunGoesOutAsItIsMadeAndNothingPassesIt)
{
    LaneOverPipe over;
    auto& [pipe, wakeup, lane, reader] = over;
    auto woken = [&] {
        bool const was = platform_process::wait_ready(std::array{platform_process::WaitItem{.fd = wakeup->fd()}},
                                                      0ms)->at(0);
        wakeup->clear();
        return was;
    };

    ASSERT_TRUE(lane.try_begin());
    std::string passing = "{\"n\":2}";
    EXPECT_FALSE(lane.try_write(passing));
    EXPECT_FALSE(lane.try_begin());
    {
        auto hold = lane.hold();
        EXPECT_TRUE(lane.sender_writing(hold)) << "the loop leaves queued frames alone";
    }
    std::string const text = std::string(40'000, 'a') + std::string(60'000, 'b');
    std::size_t written = lane.write_more(std::string_view(text).substr(0, 40'000), 0);
    EXPECT_EQ(written, 40'000u);
    written = lane.write_more(text, written);
    EXPECT_GT(written, 60'000u) << "as much as the pipe has room for";
    EXPECT_LE(written, 65536u) << "and no waiting for more";
    lane.finish(text, written);
    EXPECT_TRUE(woken()) << "the loop is woken for the rest";
    std::optional<PartialFrame> partial;
    {
        auto hold = lane.hold();
        EXPECT_FALSE(lane.sender_writing(hold));
        partial = lane.take_partial(hold);
    }
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->written, written);
    std::jthread drain([&] { EXPECT_EQ(reader.read_line(5s).text, text); });
    EXPECT_TRUE(write_gateway_command_frame(pipe.write, partial->text, 5s, -1, partial->written));
    drain.join();

    // A frame the pipe takes whole wakes the loop only when a frame was queued behind it.
    ASSERT_TRUE(lane.try_begin());
    lane.finish("{\"n\":3}", 0);
    EXPECT_FALSE(woken());
    EXPECT_EQ(reader.read_line(1s).text, "{\"n\":3}");
    ASSERT_TRUE(lane.try_begin());
    lane.note_queued();
    lane.finish("{\"n\":4}", 0);
    EXPECT_TRUE(woken());
    EXPECT_EQ(reader.read_line(1s).text, "{\"n\":4}");
}

// Senders and the loop at once, small frames and ones larger than the pipe, these written as they are made: every
// frame arrives whole, once, and each sender's frames in their order (the frames a sender could not write itself
// go through the queue).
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
            if (!frame && !lane.sender_writing(hold)) {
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
                if (n % 7 == 0 && lane.try_begin()) {
                    std::size_t written = 0;
                    for (std::size_t made = 0; made < text.size(); made += 30'000)
                        written = lane.write_more(std::string_view(text).substr(0, made), written);
                    lane.finish(std::move(text), written);
                    continue;
                }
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
