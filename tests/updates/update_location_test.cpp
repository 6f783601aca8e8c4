#include "updates/download_progress.h"
#include "updates/metadata_location.h"
#include "updates/rfc3339.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> s_location_environment;

std::optional<std::string> location_test_environment(char const* name)
{
    auto const found = s_location_environment.find(name);
    if (found == s_location_environment.end())
        return std::nullopt;
    return found->second;
}

TEST(UpdateLocation, PlatformSuffix)
{
    struct Row {
        char const* in;
        char const* out;
    };
    Row const rows[] = {
        {"", ""},
        {"   ", ""},
        {"https://h/update-meta.json", "https://h/update-meta-win.json"},
        {"https://h/update-meta-mac.json", "https://h/update-meta-win.json"},
        {"https://h/update-meta-win.json", "https://h/update-meta-win.json"},
        {" https://h/meta ", "https://h/meta-win"},
        {"https://h/meta/", "https://h/meta/-win"},
        {"https://h/META.JSON", "https://h/META.JSON-win"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(updates::with_platform_meta_suffix(row.in), row.out);
    }
}

TEST(UpdateLocation, ComposesTheConfiguredUrl)
{
    struct Row {
        char const* name;
        updates::UpdateBuildSettings settings;
        std::map<std::string, std::string> environment;
        char const* url; // empty: the missing-configuration error
    };
    Row const rows[] = {
        {"built_in_url_wins", {.metadata_url = "https://dl/x/update-meta-win.json"},
         {{"KELVO_UPDATE_METADATA_URL", "https://env/update-meta.json"}, {"KELVO_OSS_ENDPOINT", "oss"}},
         "https://dl/x/update-meta-win.json"},
        {"environment_url", {}, {{"KELVO_UPDATE_METADATA_URL", " https://env/update-meta.json "}},
         "https://env/update-meta-win.json"},
        {"blank_url_skipped", {}, {{"KELVO_UPDATE_METADATA_URL", "   "}, {"OSSEndpoint", "oss.example"}},
         "https://oss.example/desktop/update-meta-win.json"},
        {"path_style", {.oss_update_meta_key = "/k/update-meta.json"},
         {{"KELVO_OSS_ENDPOINT", "oss.example/"}, {"KELVO_OSS_BUCKET_NAME", "/bucket/"}},
         "https://oss.example/bucket/k/update-meta-win.json"},
        {"bucket_host", {.oss_endpoint = "https://Bucket.oss.example", .oss_bucket = "bucket"}, {},
         "https://Bucket.oss.example/desktop/update-meta-win.json"},
        {"bucket_in_path", {.oss_endpoint = "http://oss.example/bucket/", .oss_bucket = "bucket"}, {},
         "http://oss.example/bucket/desktop/update-meta-win.json"},
        {"long_bucket_in_path",
         {.oss_endpoint = "http://oss.example/a-bucket-with-a-long-name/", .oss_bucket = "a-bucket-with-a-long-name"}, {},
         "http://oss.example/a-bucket-with-a-long-name/desktop/update-meta-win.json"},
        {"endpoint_not_a_url", {.oss_endpoint = "bad host", .oss_bucket = "b"}, {},
         "https://bad host/b/desktop/update-meta-win.json"},
        {"invalid_utf8_skipped", {}, {{"KELVO_UPDATE_METADATA_URL", "https://\xff"}, {"OSSEndpoint", "o"}},
         "https://o/desktop/update-meta-win.json"},
        {"no_endpoint", {.oss_bucket = "b", .oss_update_meta_key = "k.json"}, {}, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_location_environment = row.environment;
        auto const url = updates::update_metadata_url(row.settings, location_test_environment);
        if (std::string_view(row.url).empty()) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), "missing update metadata configuration; set KELVO_UPDATE_METADATA_URL or "
                                   "OSSEndpoint/KELVO_OSS_ENDPOINT");
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, row.url);
    }
}

TEST(UpdateLocation, ReadsRfc3339Times)
{
    using namespace std::chrono;
    auto const noon = sys_days(2026y / 1 / 2) + 12h;
    EXPECT_EQ(updates::parse_rfc3339("2026-01-02T12:00:00Z"), noon);
    EXPECT_EQ(updates::parse_rfc3339("2026-01-02t14:00:00.5+02:00"), noon + 500ms);
    EXPECT_EQ(updates::parse_rfc3339("2026-01-02T11:30:00-00:30"), noon);
    EXPECT_EQ(updates::parse_rfc3339("2999-01-01T00:00:00Z"), sys_days(2999y / 1 / 1)) << "past the end of 64-bit nanoseconds";
    for (char const* bad : {"2026-01-02T12:00:00", "2026-02-30T00:00:00Z", "2026-01-02 12:00:00Z", "2026-01-02T24:00:00Z",
                            "2026-01-02T12:00:00.Z", "2026-01-02T12:00:00+0200", "", "2026-01-02T12:00:00Zx"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(updates::parse_rfc3339(bad), std::nullopt);
    }
}

TEST(UpdateDownloadProgress, RecordsAndShowsTheProgress)
{
    EXPECT_EQ(updates::to_json(updates::get_update_download_progress()).dump(),
              R"({"phase":"idle","percent":null,"downloadedBytes":0,"totalBytes":null,"attempt":0})");
    struct Row {
        std::uint64_t downloaded;
        std::optional<std::uint64_t> total;
        char const* json;
    };
    Row const rows[] = {
        {5'242'880, 10'485'760, R"({"phase":"downloading","percent":50.0,"downloadedBytes":5242880,"totalBytes":10485760,"attempt":2})"},
        {12, 10, R"({"phase":"downloading","percent":100.0,"downloadedBytes":12,"totalBytes":10,"attempt":2})"},
        {3, 0, R"({"phase":"downloading","percent":null,"downloadedBytes":3,"totalBytes":0,"attempt":2})"},
        {0, std::nullopt, R"({"phase":"downloading","percent":null,"downloadedBytes":0,"totalBytes":null,"attempt":2})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        updates::set_update_download_progress("downloading", row.downloaded, row.total, 2);
        EXPECT_EQ(updates::to_json(updates::get_update_download_progress()).dump(), row.json);
    }
    updates::set_update_download_progress("idle", 0, std::nullopt, 0);
}

} // namespace
