// The enterprise connector package download against the usage-service fake, with a queue that a test thread plays
// the Gateway on: the request, the staged file and its control frame, the deletion after the (shortened) clean-up
// delay, and every refusal leaving no file behind.
#include "auth/corvenath/tovrel_api/enterprise_connector_package.h"

#include "gateway/runtime/channel.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/runtime.h"
#include "support/fake_http_service.h"
#include "support/sha256.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace auth_corvenath;
using test_support::FakeHttpService;
using test_support::recorded_header;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string const PACKAGE_BYTES = "PK fake enterprise connector"; // the fake's default package
// Computed from the bytes above, so the expected digest follows if the package text changes.
std::string const PACKAGE_SHA = sha256::sha256_hex(PACKAGE_BYTES);
constexpr char const* PACKAGE_PATH = "/api/tovrel/connectors/c1/download";

// The files this process staged in the temporary folder.
std::vector<fs::path> staged_enterprise_files()
{
    std::vector<fs::path> files;
    // The process id in the prefix keeps files staged by other test processes running at the same
    // time out of the result.
    auto const prefix = "kelvo-enterprise-" + std::to_string(::getpid()) + "-";
    for (auto const& entry : fs::directory_iterator(fs::temp_directory_path())) {
        if (entry.path().filename().string().starts_with(prefix))
            files.push_back(entry.path());
    }
    return files;
}

class EnterpriseConnectorPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One service serves the whole suite. Its ownership passes to the static pointer here, and
        // TearDownTestSuite deletes it.
        s_service = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }
    void SetUp() override
    {
        // The service outlives each test, so its recorded requests are cleared here; otherwise
        // counts would include those of earlier tests.
        s_service->clear();
        // Connects the state to the sending end of the queue, whose receiving end next_frame
        // reads. Without this step a download cannot announce its file.
        m_state.set_command_tx(m_commands.sender);
    }

    // Builds a request that succeeds although its values are untidy: spaces around the token,
    // digest and resource id, and a digest in capitals with its prefix. The fields named in extra
    // replace the defaults, so each refusal can change a single thing.
    EnterpriseConnectorPackageRequest request(Json extra = Json::object())
    {
        EnterpriseConnectorPackageRequest made{
            .base = s_service->http_base(),
            .token = " tok-enterprise ",
            .path = PACKAGE_PATH,
            .headers = ForwardedHeaders{{"x-corvenath-company-id", "co1"}, {"X-Other", "no"}},
            .expected_digest = " SHA256:" + upper(PACKAGE_SHA) + " ",
            .file_name = " Conn.KELVO-CONNECTOR",
            .resource_id = " res-1 ",
            .release_ref = "rel:2",
            .installed_version_no = 3,
        };
        if (extra.contains("path"))
            made.path = extra["path"];
        if (extra.contains("digest"))
            made.expected_digest = extra["digest"];
        if (extra.contains("fileName"))
            made.file_name = extra["fileName"];
        if (extra.contains("resourceId"))
            made.resource_id = extra["resourceId"];
        // There are three cases: without the key the version stays 3, null means that no version
        // is installed, and a number replaces it.
        if (extra.contains("installedVersionNo"))
            made.installed_version_no = extra["installedVersionNo"].is_null()
                                            ? std::nullopt
                                            : std::optional<std::uint64_t>(extra["installedVersionNo"].get<std::uint64_t>());
        if (extra.contains("token"))
            made.token = extra["token"];
        return made;
    }

    // The default clean-up delay is 600 seconds, far longer than a test. When a refusal leaves no
    // file, the refusal itself must have removed it and not the timer.
    std::expected<file_selection_broker::SkillPackageFileSelection, std::string>
    download(EnterpriseConnectorPackageRequest made, std::chrono::milliseconds cleanup = 600'000ms)
    {
        return corvenath_tovrel_enterprise_connector_package(
            EnterprisePackagePlace{.gateway = m_state, .runtime = *m_runtime, .cleanup_delay = cleanup}, std::move(made));
    }

    // Does not wait: the frame must already be in the queue when the download returns, and an
    // empty queue gives no value.
    std::optional<Json> next_frame()
    {
        auto const line = m_commands.receiver.try_receive().item;
        if (!line)
            return std::nullopt;
        return Json::parse(*line);
    }

    static std::string upper(std::string text)
    {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    static inline FakeHttpService* s_service = nullptr;
    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
    gateway_runtime::GatewayRuntimeState m_state;
    // Declared before the channel because the channel is built with it.
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    gateway_runtime::ChannelPair<std::string> m_commands = gateway_runtime::make_channel<std::string>(8, m_wakeup);
};

} // namespace

TEST_F(EnterpriseConnectorPackage, StagesThePackageAnnouncesItAndDeletesItLater)
{
    // Taken before the download, so it is a lower bound for the moment from which the expiry is
    // counted.
    auto const before_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The file is deleted 300 ms after it is scheduled, so the checks that need it on disk have to
    // come soon after this call; slow steps in between would make the stat below fail.
    auto const selection = download(request(), 300ms);
    ASSERT_TRUE(selection) << selection.error();
    // The reference is the prefix sfr_ and 32 lower-case hexadecimal digits.
    EXPECT_TRUE(std::regex_match(selection->source_file_ref, std::regex("sfr_[0-9a-f]{32}")));
    EXPECT_EQ(selection->file_name, " Conn.KELVO-CONNECTOR") << "as received";
    EXPECT_EQ(selection->byte_size, PACKAGE_BYTES.size());

    auto const sent = s_service->requests_to(PACKAGE_PATH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(recorded_header(sent[0], "Accept"), "application/vnd.kelvo.connector-package");
    // The token is sent without the spaces around it.
    EXPECT_EQ(recorded_header(sent[0], "Authorization"), "Bearer tok-enterprise");
    EXPECT_EQ(recorded_header(sent[0], "x-corvenath-company-id"), "co1");
    // Forwarded headers are filtered: the company id goes through and X-Other is dropped.
    EXPECT_FALSE(recorded_header(sent[0], "X-Other"));

    auto const frame = next_frame();
    ASSERT_TRUE(frame);
    auto const path = fs::path((*frame)["path"].get<std::string>());
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    // The name on disk is made of the process id, the reference and a fixed extension. Nothing of
    // the received file name enters it, so that name cannot affect the path.
    EXPECT_EQ(path.filename().string(), "kelvo-enterprise-" + std::to_string(::getpid()) + "-" +
                                            selection->source_file_ref + ".kelvo-connector");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner may read or write the staged file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ((*frame)["type"], "control");
    EXPECT_EQ((*frame)["name"], "package.source_ref");
    EXPECT_EQ((*frame)["ref"], selection->source_file_ref);
    EXPECT_EQ((*frame)["originKind"], "kelvo_enterprise");
    // The digest was given as SHA256: with capitals and outer spaces; the frame carries the bare
    // lower-case digits.
    EXPECT_EQ((*frame)["expectedPackageDigest"], PACKAGE_SHA);
    // The lineage repeats the same digest next to the trimmed resource id and the version given in
    // the request.
    EXPECT_EQ((*frame)["packageLineage"], (Json{{"resourceId", "res-1"}, {"releaseRef", "rel:2"},
                                               {"installedPackageDigest", PACKAGE_SHA}, {"installedVersionNo", 3}}));
    auto const expires = (*frame)["expiresAt"].get<std::uint64_t>();
    // The lower bound is exactly 600 seconds after the start; the upper one allows another 60
    // seconds for the download itself.
    EXPECT_GE(expires, before_ms + 600'000);
    EXPECT_LE(expires, before_ms + 660'000) << "expiry is now + 600 s, not the shortened clean-up delay";

    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(path); })) << "deleted after the clean-up delay";
}

// Each row changes one thing in a request that would otherwise succeed. The checks after the call
// are the same for all: the exact error, whether the service was asked, no file and no frame.
TEST_F(EnterpriseConnectorPackage, RefusalsLeaveNoFile)
{
    // The marker is TRUE in capitals, which is accepted, so that a reply built here can fail only
    // on its digest.
    auto const digest_header = [](std::string value) {
        return Json::array({{{"headers", {{"X-Kelvo-Enterprise-Connector", "TRUE"}, {"X-Kelvo-Package-Digest", value}}},
                             {"body", "PK other"}}});
    };
    s_service->script("GET", "/api/tovrel/connectors/unmarked/download", Json::array({{{"body", "PK"}}}));
    s_service->script("GET", "/api/tovrel/connectors/other-word/download",
                      Json::array({{{"headers", {{"X-Kelvo-Enterprise-Connector", "yes"},
                                                 {"X-Kelvo-Package-Digest", PACKAGE_SHA}}}, {"body", "PK"}}}));
    s_service->script("GET", "/api/tovrel/connectors/other-digest/download", digest_header("sha256:" + std::string(64, '0')));
    // A space or tab after the word is enough for a refusal: case is ignored in the marker, but
    // white space is not trimmed.
    for (auto const& [name, marker] : {std::pair{"space-after", "true "}, std::pair{"tab-after", "true\t"}})
        s_service->script("GET", std::string("/api/tovrel/connectors/") + name + "/download",
                          Json::array({{{"headers", {{"X-Kelvo-Enterprise-Connector", marker},
                                                     {"X-Kelvo-Package-Digest", PACKAGE_SHA}}}, {"body", "PK"}}}));
    s_service->script("GET", "/api/tovrel/connectors/denied/download",
                      Json::array({{{"status", 403}, {"bodyJson", {{"error", {{"message", "no access"}}}}}}}));
    // Over the 64 MiB limit: once declared, once streamed without a length.
    Json const marked{{"X-Kelvo-Enterprise-Connector", "true"}, {"X-Kelvo-Package-Digest", PACKAGE_SHA}};
    // 65 pieces of 1,048,576 bytes make 68,157,440 bytes, one piece more than the limit of
    // 67,108,864.
    Json const over{{"text", std::string(1 << 20, 'k')}, {"count", 65}};
    s_service->script("GET", "/api/tovrel/connectors/declared-large/download",
                      Json::array({{{"headers", marked}, {"bodyRepeat", over}}}));
    // A chunked reply announces no length, so the excess shows only while the body is being read.
    // That is why this row expects another error than the declared one.
    s_service->script("GET", "/api/tovrel/connectors/streamed-large/download",
                      Json::array({{{"headers", marked}, {"bodyRepeat", over}, {"chunked", true}}}));
    // Sent chunked, so no length of 0 is announced and the emptiness shows only when the body
    // ends.
    s_service->script("GET", "/api/tovrel/connectors/empty/download",
                      Json::array({{{"headers", marked}, {"body", ""}, {"chunked", true}}}));

    struct Row {
        char const* name;
        Json change;
        char const* error;
        // Whether the request must reach the service. It is false for the rows that are refused on
        // their arguments alone.
        bool sends;
    };
    std::string const label = "Tovrel enterprise connector package";
    // The first five rows fail before anything is sent: " sha256: " has no digits left once the
    // spaces and prefix are gone, and a version of 0 is no valid installed version. In the last
    // row the download goes out first, and the file name, which is only an extension, is refused
    // afterwards.
    Row const rows[] = {
        {"blank token", {{"token", "  "}}, "Corvenath auth token is empty", false},
        {"path outside", {{"path", " /api/tovrel/connectors/../download "}},
         "unsupported Tovrel enterprise connector package path: /api/tovrel/connectors/../download", false},
        {"prefix only", {{"digest", " sha256: "}}, "Tovrel enterprise connector package digest is empty", false},
        {"resource id", {{"resourceId", "-bad"}}, "package.enterprise_lineage_invalid", false},
        {"version 0", {{"installedVersionNo", 0}}, "package.enterprise_lineage_invalid", false},
        {"no marker", {{"path", "/api/tovrel/connectors/unmarked/download"}},
         "Tovrel enterprise connector package source verification failed", true},
        {"marker another word", {{"path", "/api/tovrel/connectors/other-word/download"}},
         "Tovrel enterprise connector package source verification failed", true},
        {"marker with a space after", {{"path", "/api/tovrel/connectors/space-after/download"}},
         "Tovrel enterprise connector package source verification failed", true},
        {"marker with a tab after", {{"path", "/api/tovrel/connectors/tab-after/download"}},
         "Tovrel enterprise connector package source verification failed", true},
        {"other digest", {{"path", "/api/tovrel/connectors/other-digest/download"}},
         "Tovrel enterprise connector package digest verification failed", true},
        {"denied", {{"path", "/api/tovrel/connectors/denied/download"}},
         "Corvenath Tovrel enterprise connector package request failed: no access (HTTP 403)", true},
        {"declared too large", {{"path", "/api/tovrel/connectors/declared-large/download"}},
         "Tovrel enterprise connector package response size is invalid", true},
        {"streamed too large", {{"path", "/api/tovrel/connectors/streamed-large/download"}},
         "Tovrel enterprise connector package response exceeds the size limit", true},
        {"empty body", {{"path", "/api/tovrel/connectors/empty/download"}},
         "Tovrel enterprise connector package response is empty", true},
        {"file name", {{"fileName", ".kelvo-connector"}}, "package.invalid_file_type", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The recorded requests add up over the rows, so each row compares with the count just
        // before its own call.
        auto const sent_before = s_service->requests().size();
        auto const done = download(request(row.change));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), row.error);
        EXPECT_EQ(s_service->requests().size() > sent_before, row.sends);
        // Checked at once and without waiting: the file must be gone by the time the error is
        // returned.
        EXPECT_TRUE(staged_enterprise_files().empty());
        // A refused package must not be announced, since the receiver would get the path of a file
        // that does not exist.
        EXPECT_FALSE(next_frame());
    }
}

TEST_F(EnterpriseConnectorPackage, AClosedGatewayChannelRemovesTheFile)
{
    // This state was given no sender, so the announcement fails after the download itself has
    // succeeded.
    gateway_runtime::GatewayRuntimeState closed;
    auto const done = corvenath_tovrel_enterprise_connector_package(
        EnterprisePackagePlace{.gateway = closed, .runtime = *m_runtime, .cleanup_delay = 600'000ms},
        request(Json{{"installedVersionNo", nullptr}}));
    // The null version also takes the path without an installed version, which must not be refused
    // as version 0 is.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "package.source_ref_dispatch_failed");
    // With a clean-up delay of 600 seconds, only the failed announcement can have removed the file
    // this early.
    EXPECT_TRUE(staged_enterprise_files().empty());
}
