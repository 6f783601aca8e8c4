// Lines read ahead on the helper threads come back oldest first, each with its own number and result, whatever
// order the helpers finish in; lines never taken are parsed to their end before the helpers go.
#include "app/bridge/requests_parsed_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using request_reading::ParsedRequest;
using request_reading::RequestsParsedAhead;

// The line's text as the command; a line "bad…" is refused. Earlier lines take longer, so later ones finish first.
ParsedRequest parse_slowly(std::string& line)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(line.size() % 3));
    if (line.starts_with("bad"))
        return std::unexpected("refused " + line);
    return Invocation{.command = line, .payload = Json::object(), .reply = {}};
}

TEST(RequestsParsedAhead, GivesEachLineBackOldestFirstWithItsOwnResult)
{
    RequestsParsedAhead ahead(parse_slowly);
    EXPECT_FALSE(ahead.take_oldest());
    for (std::uint64_t round = 0; round < 50; ++round) {
        for (std::uint64_t i = 0; i < 4; ++i) {
            auto const number = round * 4 + i + 1;
            ahead.give((number % 7 == 0 ? "bad" : "line") + std::string(4 - i, '.') + std::to_string(number), number);
        }
        EXPECT_EQ(ahead.waiting(), 4u);
        for (std::uint64_t i = 0; i < 4; ++i) {
            auto const number = round * 4 + i + 1;
            auto taken = ahead.take_oldest();
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->number, number);
            auto const text = std::string(4 - i, '.') + std::to_string(number);
            if (number % 7 == 0)
                EXPECT_EQ(taken->request.error(), "refused bad" + text);
            else
                EXPECT_EQ(taken->request->command, "line" + text);
        }
    }
    EXPECT_EQ(ahead.waiting(), 0u);
}

TEST(RequestsParsedAhead, LinesNeverTakenAreParsedBeforeTheHelpersGo)
{
    std::atomic<int> parsed{0};
    {
        RequestsParsedAhead ahead([&](std::string& line) -> ParsedRequest {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++parsed;
            return std::unexpected(line);
        });
        for (std::uint64_t number = 1; number <= 6; ++number)
            ahead.give("line", number);
    }
    EXPECT_EQ(parsed, 6);
}

} // namespace
