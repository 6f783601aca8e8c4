// The snapshot's rate limit and its one record per run.
#include "auth/corvenath/dns_snapshot.h"

#include "support/environment_override.h"
#include "support/json.h"
#include "support/join_process_threads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace auth_corvenath;
namespace fs = std::filesystem;

namespace {

// The look-ups run on threads the process owns, joined after the last test.
[[maybe_unused]] ::testing::Environment* const s_join_process_threads =
    ::testing::AddGlobalTestEnvironment(new test_support::JoinProcessThreads);

// Walks the whole tree, so the test need not know where the log file lies. A root that does not
// exist gives an empty list.
std::vector<Json> records_under(fs::path const& root)
{
    std::vector<Json> records;
    std::error_code ignored;
    for (auto const& entry : fs::recursive_directory_iterator(root, ignored)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            // Exceptions are turned off: a line that is not JSON gives a discarded value, which is
            // not an object and is therefore skipped.
            auto value = Json::parse(line, nullptr, false);
            if (value.is_object())
                records.push_back(std::move(value));
        }
    }
    return records;
}

TEST(DnsSnapshot, OneWindowPerThirtySeconds)
{
    std::atomic<std::uint64_t> last{0};
    struct Row {
        std::uint64_t now;
        bool starts;
    };
    // Only a granted claim moves the window. 1029 is 29 seconds after 1000 and is refused; 1031 is
    // granted and becomes the new start. 1000 then lies in the past and must be refused, although
    // an unsigned subtraction would wrap to a huge gap. 1061 is exactly 30 seconds after 1031 and
    // is granted.
    Row const rows[] = {{1000, true}, {1010, false}, {1029, false}, {1031, true}, {1031, false}, {1000, false}, {1061, true}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.now);
        EXPECT_EQ(claim_dns_snapshot_window(last, row.now), row.starts);
    }
}

TEST(DnsSnapshot, WritesOneRecordWithTheRequestId)
{
    test_support::TempDir const temp("dns-snapshot-home");
    auto const& home = temp.path();
    test_support::EnvironmentOverride const home_override("HOME", home.string());
    run_corvenath_dns_snapshot("127.0.0.1", 443, "req-1");
    // Names under .invalid are reserved and do not resolve, so this look-up takes the failure
    // path.
    run_corvenath_dns_snapshot("no-such-host.invalid", 443, "req-2");
    std::vector<Json> snapshots;
    for (auto& record : records_under(home)) {
        // The prefix matches the failure event as well, so the count of two below means one record
        // for each run, whatever its result.
        if (record.value("event", "").starts_with("auth.network.dns_snapshot"))
            snapshots.push_back(record);
    }
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0]["event"], "auth.network.dns_snapshot");
    EXPECT_EQ(snapshots[0]["requestId"], "req-1");
    EXPECT_EQ(snapshots[0]["category"], "network");
    EXPECT_EQ(snapshots[0]["data"], Json::parse(R"({"host":"127.0.0.1","answers":["127.0.0.1"]})"));
    EXPECT_EQ(snapshots[0]["message"], "host=127.0.0.1 answers=127.0.0.1");
    EXPECT_EQ(snapshots[1]["event"], "auth.network.dns_snapshot_failed");
    EXPECT_EQ(snapshots[1]["level"], "warn");
    EXPECT_EQ(snapshots[1]["requestId"], "req-2");
    // The wording of a resolver error depends on the system, so only its presence as text is
    // checked.
    EXPECT_TRUE(snapshots[1]["data"]["error"].is_string());
}

} // namespace
