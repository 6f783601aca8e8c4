// The download's pure rules as tables: segment plans, the settings' clamps, Content-Range totals, progress
// tenths, cache names and where an artifact path points.
#include "updates/download_artifact.h"
#include "updates/update_http.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using updates::ByteRange;

// A plan is checked by its size, its two ends and the joins between neighbours; together these
// show that each byte from 0 to the total less one is fetched exactly once.
TEST(UpdateDownloadRules, SegmentPlansCoverTheFileOnceWithinTheBounds)
{
    struct Row {
        std::uint64_t total;
        std::uint64_t max;
        std::size_t count;
        ByteRange first;
        ByteRange last;
    };
    // Segment lengths round up: 100'000'000 over 6 gives 16'666'667 bytes each, so the sixth
    // starts at 83'333'335 and ends short at 99'999'999. 16'777'216 bytes get two segments
    // although six are allowed, and 3 bytes still get two, of lengths 2 and 1.
    for (auto const& row : {
             Row{16'777'216, 6, 2, {0, 8'388'607}, {8'388'608, 16'777'215}},
             Row{100'000'000, 6, 6, {0, 16'666'666}, {83'333'335, 99'999'999}},
             Row{100'000'000, 8, 8, {0, 12'499'999}, {87'500'000, 99'999'999}},
             Row{100'000'000, 2, 2, {0, 49'999'999}, {50'000'000, 99'999'999}},
             Row{3, 8, 2, {0, 1}, {2, 2}},
             Row{1, 8, 1, {0, 0}, {0, 0}}, // the second start would be past the end
         }) {
        SCOPED_TRACE(row.total);
        auto const plan = updates::plan_parallel_segments(row.total, row.max);
        ASSERT_EQ(plan.size(), row.count);
        EXPECT_EQ(plan.front(), row.first);
        EXPECT_EQ(plan.back(), row.last);
        // Ranges include both ends, so a neighbour starts one past the previous last byte; a gap
        // or an overlap of a single byte fails here.
        for (std::size_t i = 1; i < plan.size(); ++i)
            EXPECT_EQ(plan[i].first, plan[i - 1].last + 1);
    }
}

TEST(UpdateDownloadRules, SettingsAreClampedAndBadValuesGiveTheDefault)
{
    struct Row {
        char const* name;
        char const* value; // nullptr: unset
        std::uint64_t segments;
        std::uint64_t chunk;
    };
    // A number outside the bounds moves to the nearest one (0 segments to 2, 20 to 8), while text
    // that is no unsigned number gives the default, so -5 yields 6 and not 2. Blanks and a plus
    // sign around 20 are accepted.
    for (auto const& row : {Row{"unset", nullptr, 6, 4'194'304}, Row{"large", "100000000", 8, 33'554'432},
                            Row{"20", " +20 ", 8, 524'288}, Row{"one", "1", 2, 524'288}, Row{"zero", "0", 2, 524'288},
                            Row{"negative", "-5", 6, 4'194'304}, Row{"words", "abc", 6, 4'194'304}, Row{"empty", "", 6, 4'194'304}}) {
        SCOPED_TRACE(row.name);
        if (row.value) {
            ::setenv("KELVO_UPDATE_DOWNLOAD_MAX_SEGMENTS", row.value, 1);
            ::setenv("KELVO_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES", row.value, 1);
        }
        EXPECT_EQ(updates::update_max_segments(), row.segments);
        EXPECT_EQ(updates::update_range_chunk_bytes(), row.chunk);
        ::unsetenv("KELVO_UPDATE_DOWNLOAD_MAX_SEGMENTS");
        ::unsetenv("KELVO_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES");
    }
}

TEST(UpdateDownloadRules, ContentRangesAndTenths)
{
    EXPECT_EQ(updates::content_range_total("bytes 0-0/16777216"), 16'777'216u);
    EXPECT_EQ(updates::content_range_total("bytes 0-0/ +7 "), 7u);
    // The star stands for a total the server does not know, which must not turn into a number such
    // as 0.
    EXPECT_EQ(updates::content_range_total("bytes 0-0/*"), std::nullopt);
    EXPECT_EQ(updates::content_range_total("bytes 0-0"), std::nullopt);
    EXPECT_EQ(updates::content_range_span("bytes 5-9/10"), (ByteRange{5, 9}));
    // An end before its start is refused; a length of last - first + 1 would wrap round in
    // unsigned arithmetic.
    EXPECT_EQ(updates::content_range_span("bytes 9-5/10"), std::nullopt);
    EXPECT_EQ(updates::content_range_span("items 5-9/10"), std::nullopt);
    EXPECT_EQ(updates::completed_tenths(5, 10), 5u);
    // More bytes than the total still count as ten tenths, and a total of 0 gives 0 without a
    // division.
    EXPECT_EQ(updates::completed_tenths(12, 10), 10u);
    EXPECT_EQ(updates::completed_tenths(9, 0), 0u);
    EXPECT_EQ(updates::completed_tenths(UINT64_MAX, UINT64_MAX), 0u) << "the product saturates";
}

TEST(UpdateDownloadRules, CacheNamesComeFromTheDigestOrTheUrl)
{
    auto const digest = std::string("0123456789ABCDEF0123456789abcdef");
    // The digest is trimmed and put in lower case, so another spelling of the same digest finds
    // the same cache file.
    auto const by_md5 = updates::artifact_cache_paths("/c", "https://h/x.exe", " " + digest + " ");
    EXPECT_EQ(by_md5.final_file, "/c/md5-0123456789abcdef0123456789abcdef.exe");
    EXPECT_EQ(by_md5.part_file, "/c/md5-0123456789abcdef0123456789abcdef.exe.part");
    auto const by_url = "/c/url-" + updates::md5_hex("https://h/x.exe") + ".exe";
    // Text that is no digest is treated like an absent one: the name then comes from the MD5 of
    // the address.
    EXPECT_EQ(updates::artifact_cache_paths("/c", "https://h/x.exe", "not-a-digest").final_file, by_url);
    EXPECT_EQ(updates::artifact_cache_paths("/c", "https://h/x.exe", std::nullopt).final_file, by_url);
    EXPECT_EQ(updates::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(UpdateDownloadRules, ArtifactPathsPointToAUrlOrALocalFile)
{
    using Kind = updates::ArtifactLocation::Kind;
    struct Row {
        char const* metadata;
        char const* artifact;
        Kind kind;
        char const* value;
    };
    for (auto const& row : {
             Row{"https://h/a/b/meta.json", "https://cdn/x.exe", Kind::Download, "https://cdn/x.exe"},
             Row{"https://h/a/b/meta.json", "/files/x.exe", Kind::Download, "https://h/files/x.exe"},
             Row{"https://h/a/b/meta.json", "././next/x.exe", Kind::Download, "https://h/a/b/next/x.exe"},
             Row{"/m/meta.json", "file:///tmp/x.exe", Kind::Local, "/tmp/x.exe"},
             Row{"/m/meta.json", "file://file:///tmp/a%20b%e2%82%ac%zz.exe", Kind::Local, "/tmp/a b\xe2\x82\xac%zz.exe"},
             Row{"/d/m/meta.json", "release/x.exe", Kind::Local, "/d/release/x.exe"},
             Row{"/d/m/meta.json", "x.exe", Kind::Local, "/d/m/x.exe"},
             Row{"/d/m/meta.json", "/abs/x.exe", Kind::Local, "/abs/x.exe"},
             Row{"meta.json", "x.exe", Kind::Local, "./x.exe"},
         }) {
        SCOPED_TRACE(row.artifact);
        auto const location = updates::locate_artifact(row.metadata, row.artifact);
        EXPECT_EQ(location.kind, row.kind);
        EXPECT_EQ(location.value, row.value);
    }
}

// Addresses in log texts lose credentials and query values, whether they parse or not.
TEST(UpdateDownloadRules, LoggedAddressesKeepNoCredentialsOrQueryValues)
{
    struct Row {
        char const* url;
        char const* shown;
    };
    // Port 99999 is above 65535, so the last two rows take the way for an address that does not
    // parse; the port stays in the text and a fragment is dropped.
    Row const rows[] = {
        {"https://u:pw@dl.example/a.exe?sig=s", "https://dl.example/a.exe?query=redacted"},
        {"https://u:pw@dl.example:99999/a.exe?sig=s", "https://dl.example:99999/a.exe?query=redacted"},
        {"https://u:pw@dl.example:99999/a.exe#f", "https://dl.example:99999/a.exe"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(updates::url_for_log(row.url), row.shown);
    }
}

} // namespace
