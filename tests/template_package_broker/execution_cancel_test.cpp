/*
 * Exercises cooperative cancellation: a token that is running, cancelled or finished, a per-thread
 * slot that a scope fills and restores, and the blocking work that consults that slot. Copies of a
 * token share one state, so the tests cancel from another thread or from within a body and read
 * the outcome through the original. The token and scope rules are checked first, then worker
 * waits, channel receives, and file reads and copies. Where a cancel or a signal must hit a
 * blocked thread, the test watches that thread in /proc instead of sleeping for a guessed time.
 */
#include "template_package_broker/foundation/execution_cancel.h"

#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace cancel = template_package_broker::foundation::execution_cancel;
using namespace std::chrono_literals;
using cancel::Cancellation;

// Results are compared with these codes as whole texts, so an added detail would fail a test; only
// the disk-full texts carry one.
constexpr auto CANCELLED = "template.package.cancelled";
constexpr auto STAGE_FAILED = "template.package.stage_failed";
constexpr auto UNAVAILABLE = "template.package.connector_verifier_unavailable";
constexpr auto LONG_DEADLINE = 20s; // only ever reached when the code under test is broken

// The tests' own view of a token: token_in brings a token into one of these states and state_of
// reads it back.
enum class TokenState { Running, Cancelled, Finished };

// A new token is running, so that state needs no step. The returned copy shares its state with the
// local one.
Cancellation token_in(TokenState state)
{
    Cancellation token;
    if (state == TokenState::Cancelled)
        token.cancel();
    if (state == TokenState::Finished) {
        EXPECT_TRUE(token.finish());
    }
    return token;
}

// Reads the state without a library call that could change it for the states it is not in.
TokenState state_of(Cancellation const& token)
{
    if (token.is_cancelled())
        return TokenState::Cancelled;
    // Cancelling tells the two remaining states apart: a finished token ignores it, a running one
    // becomes cancelled. A running token is therefore used up by the question, so ask only after
    // the other checks on it.
    Cancellation probe = token; // shares the state
    probe.cancel();
    return probe.is_cancelled() ? TokenState::Running : TokenState::Finished;
}

TEST(Cancellation, FollowsItsStateTableAcrossThreads)
{
    enum class Action { Cancel, Finish, Check };
    // succeeds is true for each cancel row because cancel() returns nothing that could fail. wakes
    // is true only where the action really moves the token to cancelled.
    struct Row {
        char const* name;
        TokenState before;
        Action action;
        bool succeeds;
        TokenState after;
        bool wakes;
    };
    // Three actions in each of three states make nine rows. The first of two outcomes wins: a
    // finish after a cancel is refused, and a cancel after a finish changes nothing.
    Row const rows[] = {
        { "cancel_running", TokenState::Running, Action::Cancel, true, TokenState::Cancelled, true },
        { "cancel_cancelled", TokenState::Cancelled, Action::Cancel, true, TokenState::Cancelled, false },
        { "cancel_finished", TokenState::Finished, Action::Cancel, true, TokenState::Finished, false },
        { "finish_running", TokenState::Running, Action::Finish, true, TokenState::Finished, false },
        { "finish_cancelled", TokenState::Cancelled, Action::Finish, false, TokenState::Cancelled, false },
        { "finish_finished", TokenState::Finished, Action::Finish, true, TokenState::Finished, false },
        { "check_running", TokenState::Running, Action::Check, true, TokenState::Running, false },
        { "check_cancelled", TokenState::Cancelled, Action::Check, false, TokenState::Cancelled, false },
        { "check_finished", TokenState::Finished, Action::Check, true, TokenState::Finished, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Cancellation const token = token_in(row.before);
        // A token that starts out cancelled may have counted a wake-up already, so the checks
        // below use the difference from this value.
        std::uint64_t const seen = token.wake_ups();
        // Two waiters on other threads: a wake-up must reach every waiter present when the cancel succeeds.
        std::atomic<int> woken { 0 };
        // Nothing makes sure that the waiters are asleep before the cancel. They pass the count
        // taken beforehand, so one that starts late must still see the change and return true.
        std::vector<std::jthread> waiters;
        if (row.wakes) {
            for (int i = 0; i < 2; ++i)
                waiters.emplace_back([&] { woken += token.wait_for_wake_up(seen, LONG_DEADLINE) ? 1 : 0; });
        }
        bool succeeded = false;
        // Runs the action on another thread and through a copy, so the row also shows that the
        // state is shared. The immediate join makes it valid to read the plain bool afterwards.
        std::jthread([&] {
            Cancellation const copy = token;
            switch (row.action) {
            case Action::Cancel:
                copy.cancel();
                succeeded = true;
                break;
            case Action::Finish:
                succeeded = copy.finish().has_value();
                break;
            case Action::Check:
                succeeded = copy.check().has_value();
                break;
            }
        }).join();
        // Must come before woken is read, or a waiter might not have added its result yet.
        waiters.clear(); // joins
        EXPECT_EQ(succeeded, row.succeeds);
        EXPECT_EQ(token.wake_ups() - seen, row.wakes ? 1u : 0u);
        EXPECT_EQ(woken.load(), row.wakes ? 2 : 0);
        EXPECT_EQ(state_of(token), row.after);
    }
}

TEST(CancellationScope, DecidesTheResultFromTheBodyAndTheToken)
{
    // The last two bodies cancel the scope's own token before they return, so the scope has to
    // decide between the body's result and the cancel.
    enum class Body { Value, Error, CancelThenValue, CancelThenError };
    struct Row {
        char const* name;
        bool cancel_before;
        Body body;
        bool body_runs;
        std::expected<int, std::string> result;
        TokenState after;
    };
    // A value finishes the token, while an error leaves it running. A cancel outweighs both a
    // value and an error, and one made beforehand keeps the body from running at all.
    Row const rows[] = {
        { "value", false, Body::Value, true, 7, TokenState::Finished },
        { "error_kept", false, Body::Error, true, std::unexpected("template.package.stage_failed"),
            TokenState::Running },
        { "cancelled_before", true, Body::Value, false, std::unexpected(CANCELLED), TokenState::Cancelled },
        { "cancelled_during_value", false, Body::CancelThenValue, true, std::unexpected(CANCELLED),
            TokenState::Cancelled },
        { "cancelled_during_error", false, Body::CancelThenError, true, std::unexpected(CANCELLED),
            TokenState::Cancelled },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Cancellation const token;
        if (row.cancel_before)
            token.cancel();
        bool ran = false;
        auto const result = cancel::scope(token, [&]() -> std::expected<int, std::string> {
            ran = true;
            if (row.body == Body::CancelThenValue || row.body == Body::CancelThenError)
                token.cancel();
            if (row.body == Body::Error || row.body == Body::CancelThenError)
                return std::unexpected(std::string(STAGE_FAILED));
            return 7;
        });
        EXPECT_EQ(ran, row.body_runs);
        EXPECT_EQ(result, row.result);
        // Has to be read before state_of: in the "error_kept" row the token is still running, and
        // the probe would cancel it and raise the count to 1.
        EXPECT_EQ(token.wake_ups(), row.after == TokenState::Cancelled ? 1u : 0u);
        EXPECT_EQ(state_of(token), row.after);
        if (row.after == TokenState::Finished) {
            EXPECT_EQ(token.wake_ups(), 0u) << "a cancel after the finish changes nothing and wakes nobody";
        }
    }
}

TEST(CancellationScope, NestsAndRestoresTheSlotAlsoWhenUnwinding)
{
    // Without a scope there is no token, and both check and finish succeed, so code that uses them
    // also works outside a scope.
    EXPECT_FALSE(cancel::current());
    EXPECT_TRUE(cancel::check());
    EXPECT_TRUE(cancel::finish());
    Cancellation const outer;
    Cancellation const inner;
    // Cancelled before its scope is entered, so that scope returns the cancel without running its
    // body, and the outer token must be back afterwards.
    inner.cancel();
    auto const result = cancel::scope(outer, [&]() -> std::expected<void, std::string> {
        EXPECT_TRUE(cancel::current().has_value());
        EXPECT_TRUE(cancel::check());
        auto const hidden = cancel::scope(inner, [&]() -> std::expected<void, std::string> { return {}; });
        EXPECT_EQ(hidden, std::unexpected(std::string(CANCELLED)));
        EXPECT_TRUE(cancel::check()) << "the outer token is back";
        // The exception has to pass through the scope unchanged, and the slot must be restored on
        // the way out.
        try {
            (void)cancel::scope(
                Cancellation(), []() -> std::expected<void, std::string> { throw std::runtime_error("x"); });
        } catch (std::runtime_error const&) {
        }
        auto const back = cancel::current();
        EXPECT_TRUE(back && !back->is_cancelled());
        // The check above only showed some live token in the slot. Cancelling the outer one and
        // seeing check() fail proves that it is this token and not the temporary one of the scope
        // that threw.
        outer.cancel();
        EXPECT_EQ(cancel::check(), std::unexpected(std::string(CANCELLED))) << "the slot holds the outer token";
        return {};
    });
    // The body returned success, but its token was cancelled by then, so the scope answers with
    // the cancel.
    EXPECT_EQ(result, std::unexpected(std::string(CANCELLED)));
    EXPECT_FALSE(cancel::current());
    std::jthread([] { EXPECT_FALSE(cancel::current()) << "the slot is per thread"; }).join();
}

// NB: The bodies answer texts: GCC 12 sees a "maybe uninitialized" value in the reply slot's move of an
// expected holding a plain int or bool, a false warning that -Werror would turn into a failed build.
TEST(CancellationWorker, RunsTheBodyOnABlockingWorkerUnderItsToken)
{
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions { .task_threads = 1, .blocking_threads = 2 });
    auto const caller = std::this_thread::get_id();
    auto done = cancel::run_worker(*rt, Cancellation(), [&]() -> std::expected<std::string, std::string> {
        // Evaluated inside the body, because both the slot and the thread id belong to the thread
        // that asks.
        bool const scoped_on_a_worker = cancel::current().has_value() && std::this_thread::get_id() != caller;
        return scoped_on_a_worker ? "scoped on a worker" : "elsewhere";
    });
    EXPECT_EQ(cancel::wait(done), "scoped on a worker");

    // An exception that leaves the body must reach the waiter as an error code, not as an
    // exception on the waiting thread.
    auto thrown = cancel::run_worker(*rt, Cancellation(), []() -> std::expected<std::string, std::string> {
        throw std::bad_alloc();
    });
    EXPECT_EQ(cancel::wait(thrown), std::unexpected(std::string(STAGE_FAILED)));

    // A cancel of the waiting thread's own token ends its wait while the body is still running.
    auto [gate, gate_wait] = runtime::make_reply_slot<std::string>();
    // The body owns the receiving end of the gate and blocks on it, so it is still running while
    // the wait on it is cancelled. The lambda is mutable because waiting changes the captured
    // receiver.
    auto blocked = cancel::run_worker(*rt, Cancellation(),
        [gate_wait = std::move(gate_wait)]() mutable -> std::expected<std::string, std::string> {
            return gate_wait.wait_for(LONG_DEADLINE).value_or("timed out");
        });
    // A different token from the one the worker runs under, so cancelling it ends the wait and
    // leaves the body alone.
    Cancellation const waiting;
    // Needs no synchronisation: a cancel before the scope, at its entry or during the wait gives
    // the same result.
    std::jthread canceller([&] { waiting.cancel(); });
    auto const waited = cancel::scope(waiting, [&] { return cancel::wait(blocked); });
    EXPECT_EQ(waited, std::unexpected(std::string(CANCELLED)));
    (void)gate.send("opened");
    // Waits a second time on the same handle, now outside a scope: a cancelled wait must leave the
    // handle usable and the reply intact.
    EXPECT_EQ(cancel::wait(blocked), "opened") << "the body itself ran to its end";
    rt->shutdown();
}

// Whether the thread sleeps in the given system call (read is 0, futex 202 on x86-64): its state is S and, where
// the kernel tells, its current call is that one.
bool sleeps_in_call(pid_t tid, int call_number)
{
    auto const task = "/proc/self/task/" + std::to_string(tid);
    std::string const stat = test_support::file_text(task + "/stat");
    // The thread name in parentheses may itself hold spaces or a closing one, so the last
    // parenthesis is the one to look for. In "123 (a b) S" it is at index 8 and the state letter
    // at index 10.
    auto const close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
        return false;
    std::string const call = test_support::file_text(task + "/syscall");
    // An empty text means the kernel did not tell, and the sleeping state alone then decides. The
    // added space makes the whole number match, so 20 does not pass for 202.
    return call.empty() || call.starts_with(std::to_string(call_number) + " ");
}

// Waits, up to a deadline, until the thread whose id is published sleeps in the call.
void wait_until_sleeping(std::atomic<pid_t> const& tid, int call_number)
{
    auto const deadline = std::chrono::steady_clock::now() + LONG_DEADLINE;
    // An id of 0 means that the thread has not published itself yet. When the deadline passes this
    // returns without an error, and the caller's own checks have to notice.
    while ((tid == 0 || !sleeps_in_call(tid, call_number)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

TEST(CancellationReceive, EndsOnAMessageAClosedChannelATimeOutOrACancel)
{
    for (bool scoped : { false, true }) {
        SCOPED_TRACE(scoped ? "in a scope" : "outside a scope");
        // Both branches must have one type, so the bodies passed in spell out their return type.
        auto const in_scope = [&](auto body) {
            return scoped ? cancel::scope(Cancellation(), body) : body();
        };
        auto [sender, receiver] = runtime::make_reply_slot<std::string>();
        (void)sender.send("verified");
        using Message = std::expected<std::string, std::string>;
        EXPECT_EQ(in_scope([&]() -> Message { return cancel::receive(receiver, 30s); }), "verified");
        // The sender is moved into a block and destroyed there, which closes the channel before
        // the receive starts.
        auto closed = runtime::make_reply_slot<std::string>();
        { auto gone = std::move(closed.sender); }
        auto const started = std::chrono::steady_clock::now();
        EXPECT_EQ(in_scope([&]() -> Message { return cancel::receive(closed.receiver, 30s); }),
            std::unexpected(std::string(UNAVAILABLE)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a closed channel does not wait out the limit";
        // The sender stays alive inside silent, so only the 15 ms limit can end this wait. It
        // gives the same code as a closed channel.
        auto silent = runtime::make_reply_slot<std::string>();
        EXPECT_EQ(in_scope([&]() -> Message { return cancel::receive(silent.receiver, 15ms); }),
            std::unexpected(std::string(UNAVAILABLE)));
    }
    // A cancel while the receiver sleeps in its wait ends it within a slice or so.
    auto [sender, receiver] = runtime::make_reply_slot<std::string>();
    Cancellation const token;
    std::atomic<pid_t> receiver_tid { 0 };
    std::expected<std::string, std::string> result;
    std::chrono::steady_clock::time_point ended;
    std::jthread receiving([&] {
        receiver_tid = ::gettid();
        result = cancel::scope(token, [&] { return cancel::receive(receiver, LONG_DEADLINE); });
        // Taken on the receiving thread, so the time needed to join it is not part of the
        // measurement.
        ended = std::chrono::steady_clock::now();
    });
    // Makes sure that the cancel meets a receiver already asleep in its wait, not one that would
    // find the token cancelled on entry.
    wait_until_sleeping(receiver_tid, 202);
    auto const cancelled = std::chrono::steady_clock::now();
    token.cancel();
    receiving.join();
    EXPECT_EQ(result, std::unexpected(std::string(CANCELLED)));
    // Two seconds leave room for a slow machine and are still far below the 20 s limit, so a
    // cancel that went unnoticed cannot pass.
    EXPECT_LT(ended - cancelled, 2s) << "noticed at the next slice, not at the limit";
}

// The parameter says whether a token is in the slot. The expectations are the same both ways: a
// token that is not cancelled must not change what a file operation does.
class CancellableFiles : public testing::TestWithParam<bool> {
protected:
    // Runs the body inside a fresh scope when the test is scoped, else directly.
    template <class Body>
    auto run(Body body)
    {
        return GetParam() ? cancel::scope(Cancellation(), body) : body();
    }

    test_support::TempDir m_dir { "kelvo-cancel" };
};

// The stream is a temporary and is closed at the end of its statement. The chmod after it sets the
// exact mode, whatever the umask took away when the file was made.
void write_file(std::filesystem::path const& path, std::string const& bytes, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

TEST_P(CancellableFiles, CopyAndReadEveryByteAndKeepThePermissionBits)
{
    // Two full chunks and five bytes more, so the copy has to loop and to handle a short last
    // read. The other two sizes cover an empty file and a single byte.
    std::string const large(2 * cancel::CHUNK_BYTES + 5, 'k');
    for (std::string const& content : { std::string(), std::string("x"), large }) {
        SCOPED_TRACE(content.size());
        auto const source = m_dir / "source.bin";
        auto const destination = m_dir / "destination.bin";
        write_file(source, content, 0750);
        // Longer than the largest source, so an old tail would show if the file were not
        // truncated. Its mode is 0644, so the check for 0700 also shows that an existing file's
        // bits are replaced.
        write_file(destination, std::string(3 * cancel::CHUNK_BYTES, 'o')); // an existing file is truncated first
        auto const copied = run([&] { return cancel::copy_file(source, destination); });
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(*copied, content.size());
        EXPECT_EQ(test_support::file_text(destination), content);
        struct stat status {};
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u); // the owner's bits only
        EXPECT_EQ(run([&] { return cancel::read_file(source); }), content);
    }
}

TEST_P(CancellableFiles, RefuseWhatIsNotThereAndNeverWriteThroughALink)
{
    auto const missing = m_dir / "missing";
    auto const target = m_dir / "target";
    write_file(target, "keep");
    auto const link = m_dir / "link";
    std::filesystem::create_symlink(target, link);
    auto const failed = std::unexpected(std::string(STAGE_FAILED));
    EXPECT_EQ(run([&] { return cancel::read_file(missing); }), failed);
    EXPECT_EQ(run([&] { return cancel::copy_file(missing, m_dir / "out"); }), failed);
    EXPECT_EQ(run([&] { return cancel::copy_file(m_dir.path(), m_dir / "out"); }), failed) << "a folder";
    // The link leads back to the source itself: opening it for writing with truncation would empty
    // the file, which the next check would reveal.
    EXPECT_EQ(run([&] { return cancel::copy_file(target, link); }), failed);
    EXPECT_EQ(test_support::file_text(target), "keep");
}

// Between open folders: a new destination takes nothing that stands at its name, a replaced one empties only a
// regular file; both come out with the source's owner bits only.
TEST_P(CancellableFiles, ACopyBetweenFoldersMakesNewOrReplacesOnlyARegularFile)
{
    using cancel::CopyDestination;
    struct Row {
        CopyDestination destination;
        char const* standing; // what is at the destination's name first: "", "file" or "link"
        bool copies;
    };
    // Each way of opening the destination meets an empty name, a regular file and a link. Only New
    // refuses the regular file, and both refuse the link.
    Row const rows[] = {
        { CopyDestination::New, "", true },
        { CopyDestination::New, "file", false },
        { CopyDestination::New, "link", false },
        { CopyDestination::Replaced, "", true },
        { CopyDestination::Replaced, "file", true },
        { CopyDestination::Replaced, "link", false },
    };
    write_file(m_dir / "source.txt", "copied", 0750);
    write_file(m_dir / "kept.txt", "kept");
    // One open folder serves as both the source and the destination folder, and the names are
    // resolved relative to it.
    int const folder = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.destination == CopyDestination::New ? "new, " : "replaced, ") + row.standing);
        auto const destination = m_dir / "destination.txt";
        // Removes the link itself and not the file it leads to, and does nothing in the first
        // round, when the name is still free.
        std::filesystem::remove(destination);
        // Compared as std::string, since == on two character pointers would compare addresses. The
        // file is far longer than the six bytes copied over it, so a missing truncation would
        // show.
        if (row.standing == std::string("file"))
            write_file(destination, std::string(3 * cancel::CHUNK_BYTES, 'o'));
        if (row.standing == std::string("link"))
            std::filesystem::create_symlink(m_dir / "kept.txt", destination);
        auto const copied = run([&] {
            return cancel::copy_file_at(folder, "source.txt", folder, "destination.txt", row.destination);
        });
        EXPECT_EQ(copied.has_value(), row.copies);
        EXPECT_EQ(test_support::file_text(m_dir / "kept.txt"), "kept");
        if (!row.copies)
            continue;
        EXPECT_EQ(test_support::file_text(destination), "copied");
        struct stat status {};
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        // The wider mask also covers the set-user-ID, set-group-ID and sticky bits, which must not
        // be set either.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
    ::close(folder);
}

// A full disk or a used-up quota keeps its cause behind the code; any other failure keeps the bare code. The copy
// refuses a device as its target, so the whole path onto a full disk is covered by the window's import row, which
// fails the write with ENOSPC below a chosen folder.
TEST_P(CancellableFiles, AFullDiskSaysSoAfterTheCode)
{
    // These pin the Linux error numbers and their system messages. EIO stands for the other
    // failures, which keep the bare code.
    EXPECT_EQ(template_package_broker::stage_failed_text(ENOSPC), std::string(STAGE_FAILED) + ": No space left on device (os error 28)");
    EXPECT_EQ(template_package_broker::stage_failed_text(EDQUOT), std::string(STAGE_FAILED) + ": Disk quota exceeded (os error 122)");
    EXPECT_EQ(template_package_broker::stage_failed_text(EIO), std::string(STAGE_FAILED));
    auto const source = m_dir / "source.bin";
    write_file(source, "a page of a template");
    EXPECT_EQ(run([&] { return cancel::copy_file(source, "/dev/full"); }), std::unexpected(std::string(STAGE_FAILED)))
        << "a device is never a copy's target";
}

INSTANTIATE_TEST_SUITE_P(ScopedOrNot, CancellableFiles, testing::Bool(),
    [](auto const& info) { return info.param ? "InAScope" : "OutsideAScope"; });

TEST(CancellableFileOps, StopAtTheNextCheckOnceTheTokenIsCancelled)
{
    test_support::TempDir dir("kelvo-cancel");
    write_file(dir / "a", "bytes");
    Cancellation const token;
    std::expected<std::string, std::string> read;
    std::expected<std::uint64_t, std::string> copied;
    (void)cancel::scope(token, [&]() -> std::expected<void, std::string> {
        // Cancelled inside the body, because a scope whose token is already cancelled would not
        // run it. The two results leave through captured variables, since the scope's own result
        // becomes the cancel.
        token.cancel();
        read = cancel::read_file(dir / "a");
        copied = cancel::copy_file(dir / "a", dir / "b");
        return {};
    });
    EXPECT_EQ(read, std::unexpected(std::string(CANCELLED)));
    EXPECT_EQ(copied, std::unexpected(std::string(CANCELLED)));
    EXPECT_FALSE(std::filesystem::exists(dir / "b")) << "checked before the destination is opened";
}

// At file scope because a signal handler gets no context of its own, and atomic because another
// thread reads it.
std::atomic<int> s_interruptions { 0 };
void count_interruption(int) { ++s_interruptions; }

TEST(CancellableFileOps, ACopyRetriesAReadTheSystemInterrupted)
{
    struct sigaction action {};
    action.sa_handler = count_interruption; // no SA_RESTART: the blocked read returns EINTR
    struct sigaction previous {};
    // Signal handling is process-wide, so the previous action is kept and put back at the end of
    // the test.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::atomic<pid_t> reader_tid { 0 };
    std::string copied_bytes;
    std::expected<std::uint64_t, std::string> copied;
    std::jthread reader([&] {
        reader_tid = ::gettid();
        copied = cancel::scope(Cancellation(), [&] {
            // Reads the pipe until its end and hands over each piece as it arrives; the callback's
            // true lets the copy go on.
            return cancel::copy_io(pipe_ends[0], [&](std::string_view bytes) {
                copied_bytes.append(bytes);
                return true;
            });
        });
    });
    // The signal must arrive while the thread is blocked in read, call 0; sent earlier it would
    // interrupt nothing and the retry would go untested.
    wait_until_sleeping(reader_tid, 0);
    ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
    auto const deadline = std::chrono::steady_clock::now() + LONG_DEADLINE;
    // Holds the data back until the handler has run. Bytes written sooner could complete the read
    // before the signal interrupts it.
    while (s_interruptions == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // This read comes after the interruption. Closing the write end then gives the copy its end of
    // file; with that end open it would wait for more.
    ASSERT_EQ(::write(pipe_ends[1], "after", 5), 5);
    ::close(pipe_ends[1]);
    // The join comes before the read end is closed and before the results are read, as the reader
    // uses both until it ends.
    reader.join();
    ::close(pipe_ends[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(s_interruptions.load(), 1);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, 5u);
    EXPECT_EQ(copied_bytes, "after");
}

} // namespace
