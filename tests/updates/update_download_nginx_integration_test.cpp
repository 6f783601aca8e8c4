// The installer download against a real server, nginx serving static files, beside the fake release service:
// whether ranges split into segments as nginx answers them, resuming and replacing a part file, and the stall
// rule against a throttled answer. Without nginx the tests say so and skip.
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "updates/download_artifact.h"
#include "updates/download_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace nginx_download_test {

using namespace std::chrono;
namespace fs = std::filesystem;
using test_support::NginxServer;

constexpr std::uint64_t MEBIBYTE = 1'048'576;

// Bytes that show a piece out of place: a pseudo-random block of a prime length, repeated.
std::string installer_bytes(std::uint64_t size)
{
    std::string block(65537, '\0');
    for (std::uint32_t j = 0; j < block.size(); ++j)
        block[j] = static_cast<char>(((j * 2654435761u) >> 24) ^ (j & 0xFF) ^ 0x5A);
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() + block.size() <= size)
        bytes += block;
    bytes.append(block, 0, size - bytes.size());
    return bytes;
}

// nginx answers a range with 206 and Content-Range but without Accept-Ranges; the /ranged/ folder adds it, as a
// site that wants segmented downloads does. /slow/ answers the first 1500 KB of each request fast, then crawls.
constexpr char LOCATIONS[] = "    location /ranged/ { add_header Accept-Ranges bytes always; }\n"
                             "    location /slow/ { limit_rate_after 1500k; limit_rate 64k; }\n";

class UpdateDownloadNginx : public testing::Test {
protected:
    void SetUp() override
    {
        auto server = NginxServer::start(LOCATIONS);
        if (!server && server.error() == "nginx is not installed")
            GTEST_SKIP() << test_support::NGINX_MISSING;
        ASSERT_TRUE(server) << server.error();
        m_nginx = std::move(*server);
        m_tmpdir.emplace("TMPDIR", m_tmp.path().string());
        ::setenv("KELVO_DEBUG", "1", 1); // info records on standard error, where the tests read them
        updates::set_update_download_progress("idle", 0, std::nullopt, 0);
    }
    void TearDown() override
    {
        m_tmpdir.reset();
        ::unsetenv("KELVO_DEBUG");
        ::unsetenv("KELVO_UPDATE_STALL_WINDOW_MS");
    }

    // Puts an installer of `size` bytes at `uri` and answers its URL.
    std::string serve(std::string const& uri, std::uint64_t size)
    {
        test_support::write_file(m_nginx->root() / uri.substr(1), installer_bytes(size));
        return m_nginx->base() + uri;
    }
    static updates::ArtifactCachePaths paths_for(std::string const& url, std::optional<std::string> const& md5)
    {
        auto const folder = updates::update_cache_folder().value();
        return updates::artifact_cache_paths(folder, url, md5 ? std::optional<std::string_view>(*md5) : std::nullopt);
    }
    static updates::DownloadTiming fast()
    {
        return {.attempt_unit = milliseconds(1), .segment_unit = milliseconds(1), .chunk_unit = milliseconds(1),
                .reporter_period = milliseconds(20)};
    }

    test_support::TempDir m_tmp{"kelvo-update-nginx"};
    std::optional<test_support::EnvironmentOverride> m_tmpdir; // the run's own TMPDIR comes back after the test
    std::unique_ptr<NginxServer> m_nginx;
};

TEST_F(UpdateDownloadNginx, SegmentsNeedAcceptRangesOnThe206AndEitherWayTheDigestHolds)
{
    struct Row {
        char const* name;
        char const* uri;
        std::vector<std::string> ranges; // segments sorted
    };
    Row const rows[] = {
        {"with Accept-Ranges added", "/ranged/setup.exe", {"bytes=0-0", "bytes=0-8388607", "bytes=8388608-16777215"}},
        {"nginx as it ships: one stream", "/plain/setup.exe", {"bytes=0-0", "none"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const size = 16 * MEBIBYTE;
        auto const url = serve(row.uri, size);
        auto const md5 = updates::md5_hex(installer_bytes(size));
        auto const result = updates::download_artifact_to_temp(url, md5, size, false, fast());
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(test_support::file_text(*result) == installer_bytes(size));
        auto ranges = m_nginx->ranges_to(row.uri);
        ASSERT_FALSE(ranges.empty());
        std::sort(ranges.begin() + 1, ranges.end());
        EXPECT_EQ(ranges, row.ranges);
        EXPECT_EQ(m_nginx->statuses_to(row.uri).front(), 206) << "nginx answers the probe's range";
        fs::remove(*result);
    }
}

TEST_F(UpdateDownloadNginx, APartFileResumesAndOneLongerThanTheInstallerIsReplaced)
{
    struct Row {
        char const* name;
        std::uint64_t size;
        std::int64_t part_extra; // the part file's length against the installer's
        std::vector<std::string> ranges;
        std::vector<int> statuses;
    };
    Row const rows[] = {
        {"resumed one stream", 10 * MEBIBYTE, -7'485'760, {"bytes=0-0", "bytes=3000000-"}, {206, 206}},
        {"longer, one stream", 10 * MEBIBYTE, 100, {"bytes=0-0", "bytes=10485860-", "none"}, {206, 416, 200}},
        {"resumed ranges", 16 * MEBIBYTE, -12'582'912,
         {"bytes=0-0", "bytes=4194304-8388607", "bytes=8388608-12582911", "bytes=12582912-16777215"},
         {206, 206, 206, 206}},
    };
    int index = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const uri = std::string(row.size >= 16 * MEBIBYTE ? "/ranged/" : "/plain/") + "part" + std::to_string(index++) + ".exe";
        auto const url = serve(uri, row.size);
        auto const bytes = installer_bytes(row.size);
        auto const part_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(row.size) + row.part_extra);
        auto const cached = paths_for(url, std::nullopt);
        test_support::write_file(cached.part_file, part_size <= row.size ? bytes.substr(0, part_size)
                                                                        : bytes + std::string(part_size - row.size, 'x'));
        auto const result = updates::download_artifact_to_temp(url, std::nullopt, row.size, false, fast());
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(test_support::file_text(*result) == bytes);
        EXPECT_EQ(m_nginx->ranges_to(uri), row.ranges);
        EXPECT_EQ(m_nginx->statuses_to(uri), row.statuses);
        EXPECT_FALSE(fs::exists(cached.part_file));
        EXPECT_EQ(updates::get_update_download_progress().attempt, 1u);
    }
}

TEST_F(UpdateDownloadNginx, AThrottledAnswerEndsItsAttemptAndTheNextResumes)
{
    ::setenv("KELVO_UPDATE_STALL_WINDOW_MS", "1000", 1);
    auto timing = fast();
    timing.stall_window = updates::DownloadTiming::default_stall_window();
    auto const size = 2 * MEBIBYTE;
    auto const url = serve("/slow/setup.exe", size);
    testing::internal::CaptureStderr();
    auto const result = updates::download_artifact_to_temp(url, std::nullopt, size, false, timing);
    auto const log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(test_support::file_text(*result) == installer_bytes(size));
    EXPECT_NE(log.find("attempt 1/4 failed: download throughput too low: "), std::string::npos) << log;
    auto const ranges = m_nginx->ranges_to("/slow/setup.exe");
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[1], "none");
    EXPECT_TRUE(ranges[3].starts_with("bytes=") && ranges[3].ends_with("-") && ranges[3] != "bytes=0-") << ranges[3];
    EXPECT_EQ(updates::get_update_download_progress().attempt, 2u);
}

} // namespace nginx_download_test
