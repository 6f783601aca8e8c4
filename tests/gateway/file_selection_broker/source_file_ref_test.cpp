// The form of file references, their uniqueness across threads, the protocol-safe test and expiry arithmetic.
#include "gateway/file_selection_broker/source_file_ref.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace file_selection_broker;

bool has_reference_form(std::string const& reference)
{
    if (reference.size() != 36 || !reference.starts_with("sfr_"))
        return false;
    return reference.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

TEST(SourceFileRef, IsSfrAnd32LowerCaseHexDigitsAndTakesOneCounterValue)
{
    std::uint64_t const before = SOURCE_FILE_REF_COUNTER.load();
    std::string const first = generate_source_file_ref();
    std::string const second = generate_source_file_ref();
    EXPECT_TRUE(has_reference_form(first)) << first;
    EXPECT_TRUE(has_reference_form(second)) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(SOURCE_FILE_REF_COUNTER.load(), before + 2);
    EXPECT_TRUE(draw_file_ref("tpl_").starts_with("tpl_"));
}

TEST(SourceFileRef, DrawsOnManyThreadsNeverRepeat)
{
    constexpr int THREADS = 8;
    constexpr int DRAWS = 2000;
    std::vector<std::vector<std::string>> drawn(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&drawn, t] {
                for (int i = 0; i < DRAWS; ++i)
                    drawn[t].push_back(generate_source_file_ref());
            });
        }
    }
    std::set<std::string> unique;
    for (auto const& batch : drawn)
        unique.insert(batch.begin(), batch.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(THREADS * DRAWS));
}

TEST(SourceFileRef, EntropyDiffersBetweenDrawsOfTheSameInputs)
{
    // The thread's first key moves on after every use, so even equal counter values hash apart.
    EXPECT_NE(entropy_u64(1, HIGH_DRAW_LABEL), entropy_u64(1, HIGH_DRAW_LABEL));
}

TEST(SourceFileRef, ProtocolSafeTest)
{
    struct Row {
        std::string reference;
        bool safe;
    };
    std::vector<Row> const rows = {
        { "sfr_0123456789abcdef0123456789abcdef", true },
        { "a", true },
        { "Z-._9", true },
        { std::string(256, 'a'), true },
        { std::string(257, 'a'), false },
        { "", false },
        { "_sfr", false },
        { "-a", false },
        { ".a", false },
        { "a/b", false },
        { "a b", false },
        { "a\xC3\xA4", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reference);
        EXPECT_EQ(is_protocol_safe_source_ref(row.reference), row.safe);
    }
}

TEST(SourceFileRef, ExpiryIsTenMinutesLaterAndSaturates)
{
    constexpr auto LARGEST = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(reference_expiry(1'000), 601'000u);
    EXPECT_EQ(reference_expiry(LARGEST - 600'000), LARGEST);
    EXPECT_EQ(reference_expiry(LARGEST - 599'999), LARGEST);
    EXPECT_EQ(reference_expiry(LARGEST), LARGEST);
    EXPECT_GT(current_epoch_ms(), 1'600'000'000'000u);
}

} // namespace
