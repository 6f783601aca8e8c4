/*
 * Tests the identifiers that tag gateway commands: their text form, their millisecond clock and
 * the counter that numbers them. The format and clock functions take their input as arguments and
 * are checked against tables, while the generator tests read an identifier back with parse_id. The
 * counter is shared by these tests and is not reset, so they compare with a value read earlier,
 * except the one test that starts a new process.
 */
#include "gateway/client/command_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using gateway_client::format_gateway_command_id;
using gateway_client::next_gateway_command_id;
using gateway_client::NEXT_GATEWAY_COMMAND_ID;
using gateway_client::unix_millis;

struct IdParts {
    std::string prefix;
    std::uint64_t unix_ms { 0 };
    std::uint64_t sequence { 0 };
};

// Splits "cmd_<prefix>_<ms>_<seq>"; the prefix may itself contain underscores.
IdParts parse_id(std::string const& id)
{
    // The greedy prefix gives back just the last two number groups, so
    // cmd_desktop_send_1700000000123_7 splits into desktop_send, 1700000000123 and 7. Leading
    // zeros, a sequence of 0 and an empty prefix do not match.
    static std::regex const shape("^cmd_(.+)_(0|[1-9][0-9]*)_([1-9][0-9]*)$");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(id, match, shape)) << id;
    // EXPECT_TRUE records the failure but does not stop the function, so a failed match must leave
    // here with zeroed parts.
    if (match.empty())
        return {};
    IdParts parts;
    parts.prefix = match[1];
    std::string const ms = match[2];
    std::string const seq = match[3];
    std::from_chars(ms.data(), ms.data() + ms.size(), parts.unix_ms);
    std::from_chars(seq.data(), seq.data() + seq.size(), parts.sequence);
    return parts;
}

TEST(CommandIdFormat, JoinsPrefixTimeAndSequenceInPlainDecimal)
{
    struct Row {
        char const* name;
        std::string_view prefix;
        std::uint64_t unix_ms;
        std::uint64_t sequence;
        char const* expected;
    };
    // The largest row would print as -1 if the numbers passed through a signed type. An empty
    // prefix keeps both underscores around it.
    Row const rows[] = {
        { "send", "desktop_send", 1700000000123, 7, "cmd_desktop_send_1700000000123_7" },
        { "time zero", "desktop_session_list", 0, 1, "cmd_desktop_session_list_0_1" },
        { "largest numbers", "p", UINT64_MAX, UINT64_MAX, "cmd_p_18446744073709551615_18446744073709551615" },
        { "empty prefix", "", 5, 2, "cmd__5_2" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_gateway_command_id(row.prefix, row.unix_ms, row.sequence), row.expected);
    }
}

TEST(CommandIdClock, CountsWholeMillisecondsSince1970AndZeroBefore)
{
    struct Row {
        char const* name;
        system_clock::time_point time;
        std::uint64_t expected;
    };
    system_clock::time_point const epoch {};
    // A day before the epoch is -86400000 ms, which would wrap to a huge unsigned number if it
    // were not held at 0. Fractions are dropped, not rounded: 1999999 ns gives 1 ms.
    Row const rows[] = {
        { "epoch", epoch, 0 },
        { "before 1970", epoch - hours(24), 0 },
        { "one nanosecond before 1970", epoch - nanoseconds(1), 0 },
        { "sub-millisecond truncates", epoch + nanoseconds(1'999'999), 1 },
        { "seconds and fraction", epoch + seconds(1'700'000'000) + nanoseconds(123'456'789), 1'700'000'000'123 },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unix_millis(row.time), row.expected);
    }
}

TEST(NextGatewayCommandId, CarriesPrefixCurrentTimeAndTheNextCounterValue)
{
    // The clock is read on both sides of the call, so the identifier's time can be bounded without
    // faking the clock.
    std::uint64_t const before_ms = unix_millis(system_clock::now());
    std::uint64_t const counter_before = NEXT_GATEWAY_COMMAND_ID.load();
    IdParts const parts = parse_id(next_gateway_command_id("desktop_send"));
    std::uint64_t const after_ms = unix_millis(system_clock::now());

    EXPECT_EQ(parts.prefix, "desktop_send");
    EXPECT_GE(parts.unix_ms, before_ms);
    EXPECT_LE(parts.unix_ms, after_ms);
    // The counter holds the last number handed out: if it reads 4 before the call, the identifier
    // carries 5 and the counter then reads 5.
    EXPECT_EQ(parts.sequence, counter_before + 1);
    EXPECT_EQ(NEXT_GATEWAY_COMMAND_ID.load(), parts.sequence);
}

TEST(NextGatewayCommandId, OneCounterForEveryPrefixAndForInlineUsers)
{
    IdParts const first = parse_id(next_gateway_command_id("desktop_send"));
    IdParts const second = parse_id(gateway_client::next_mcp_editable_command_id());
    // A command body that makes its identifier inline advances the same counter.
    std::uint64_t const inline_sequence = NEXT_GATEWAY_COMMAND_ID.fetch_add(1) + 1;
    IdParts const third = parse_id(next_gateway_command_id("desktop_session_list"));

    EXPECT_EQ(second.prefix, "desktop_mcp_editable");
    EXPECT_EQ(second.sequence, first.sequence + 1);
    EXPECT_EQ(inline_sequence, second.sequence + 1);
    EXPECT_EQ(third.sequence, inline_sequence + 1);
}

TEST(NextGatewayCommandId, IsUniqueAcrossThreads)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 500;
    // The outer vector gets its full size before a thread starts, and each thread appends to its
    // own element, so no lock is needed.
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&made, t] {
            for (int i = 0; i < PER_THREAD; ++i)
                made[t].push_back(next_gateway_command_id("desktop_send"));
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    std::set<std::uint64_t> sequences;
    for (auto const& ids : made) {
        for (std::string const& id : ids)
            sequences.insert(parse_id(id).sequence);
    }
    // 8 threads with 500 identifiers each must give 4000 distinct numbers. This is an ASSERT
    // because the next check dereferences both ends of the set, which must not be empty.
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    // No number is skipped: the sequences form one contiguous run.
    EXPECT_EQ(*sequences.rbegin() - *sequences.begin() + 1, sequences.size());
}

// The first identifier a process makes carries 1. The check runs in a freshly started copy of this test program
// (the "threadsafe" death-test style re-executes the binary), so it holds whatever other tests ran before here.
TEST(NextGatewayCommandIdDeathTest, FirstIdentifierOfAProcessEndsInOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code and stderr, and both must match. _Exit ends it at
    // once, without running static destructors or exit handlers.
    EXPECT_EXIT(
        {
            std::string const id = next_gateway_command_id("desktop_send");
            std::fprintf(stderr, "made %s\n", id.c_str());
            std::_Exit(id.ends_with("_1") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "made cmd_desktop_send_[0-9]+_1\n");
}

} // namespace
