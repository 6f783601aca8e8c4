// The leak scanner itself: it sees a marker in each form text takes on its way out, names the place and offset,
// keeps what the allow-list covers apart, and catches a marker the product really logs, in the log file and
// inside the exported log archive.
#include "security/leak_corpus.h"

#include <gtest/gtest.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;

namespace {

TEST(LeakScanner, FindsEachFormOfAMarkerAtItsOffset)
{
    Corpus corpus;
    auto const marker = corpus.plant(MarkerKind::Password, leak_corpus::Alphabet::Text).value;
    corpus.plant(MarkerKind::ApiKey); // another marker, which no row holds
    auto const json = nlohmann::json(marker).dump();
    struct Row {
        char const* name;
        std::string text;        // what a file would hold, the encoded marker at `offset`
        std::size_t offset;
        char const* form;
    };
    Row const rows[] = {
        {"raw", "head " + marker + " tail", 5, "raw"},
        {"inside a JSON string", R"({"message":)" + json + "}", 12, "JSON-escaped"},
        {"percent-encoded query", "/x?p=" + leak_corpus::percent_encoded(marker), 5, "percent-encoded"},
        {"lower-case hex", "a=" + leak_corpus::percent_encoded(marker, leak_corpus::HexCase::Lower), 2, "percent-encoded (lower-case hex)"},
        {"form body", "u=a&p=" + leak_corpus::percent_encoded(marker, leak_corpus::HexCase::Upper, leak_corpus::SpaceAs::Plus), 6, "form-encoded"},
        {"base64, aligned", "Basic " + base64::encode(marker + "tail"), 6, "base64 (shift 0)"},
        // In "u:" + marker the marker starts 2 bytes past a boundary; the shared part starts at the next group.
        {"base64, shifted by 2", "Basic " + base64::encode("u:" + marker), 10, "base64 (shift 2)"},
        {"base64, shifted by 1", base64::encode(":" + marker), 4, "base64 (shift 1)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        corpus.scan_bytes(row.name, row.text);
    }
    std::size_t index = 0;
    ASSERT_EQ(corpus.findings().size(), std::size(rows)) << Corpus::report(corpus.findings());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const& finding = corpus.findings()[index++];
        EXPECT_EQ(finding.place, row.name);
        EXPECT_EQ(finding.offset, row.offset);
        EXPECT_EQ(finding.form, row.form);
        EXPECT_EQ(finding.kind, MarkerKind::Password);
    }
}

TEST(LeakScanner, MarkersAreFreshAndTheAllowListCoversOnlyItsPlaceAndKind)
{
    Corpus corpus;
    auto const token = corpus.plant(MarkerKind::AccessToken).value;
    auto const key = corpus.plant(MarkerKind::ApiKey).value;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, key);
    corpus.scan_bytes("HOME/.local/share/Kelvo/credentials.json", key + token);
    corpus.scan_bytes("HOME/logs/app.log", key);
    std::vector<leak_corpus::Allowance> const allowed{
        {"/credentials\\.json$", MarkerKind::ApiKey, "the fallback key file"},
    };
    auto const left = corpus.unexpected(allowed);
    ASSERT_EQ(left.size(), 2u) << Corpus::report(left);
    EXPECT_EQ(left[0].kind, MarkerKind::AccessToken);
    EXPECT_EQ(left[0].offset, 32u);
    EXPECT_EQ(left[1].place, "HOME/logs/app.log");
}

// A marker written through the product's own logging is caught in the log file, at the offset where it stands,
// and inside the recent-logs archive the interface exports.
TEST(LeakScanner, AMarkerTheProductLogsIsCaughtInTheLogAndItsArchive)
{
    Corpus corpus;
    auto const marker = corpus.plant(MarkerKind::Password).value;
    leak_corpus::LeakSession session(leak_corpus::LeakSession::Env{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
    auto const logged = session.call("append_log",
        {{"entry", {{"source", "ui"}, {"event", "it.leak"}, {"level", "info"}, {"message", "typed " + marker}}}});
    EXPECT_TRUE(logged.contains("ok")) << logged.dump();
    auto const archive = session.call("create_recent_logs_zip");
    EXPECT_TRUE(archive.contains("ok")) << archive.dump();
    session.finish_and_scan(corpus);

    bool in_log = false;
    bool in_archive = false;
    for (auto const& finding : corpus.findings()) {
        SCOPED_TRACE(finding.place);
        if (finding.place.find('!') != std::string::npos) {
            in_archive = true;
            continue;
        }
        if (!finding.place.starts_with("HOME/") || !finding.place.ends_with(".log"))
            continue;
        in_log = true;
        auto const bytes = leak_corpus::read_bytes(session.home() / finding.place.substr(5));
        EXPECT_EQ(bytes.substr(finding.offset, marker.size()), marker);
    }
    EXPECT_TRUE(in_log) << Corpus::report(corpus.findings());
    EXPECT_TRUE(in_archive) << Corpus::report(corpus.findings());
    EXPECT_TRUE(corpus.unreadable().empty());
    EXPECT_FALSE(corpus.unexpected({}).empty());
}

} // namespace
