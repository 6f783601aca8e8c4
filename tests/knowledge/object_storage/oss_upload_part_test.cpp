// Signed part uploads: the URL and header checks and their order, the ETag and body of the answer, and one PUT
// over TLS to the object store with a certificate made for its host names.
#include "knowledge/object_storage/oss_upload_part.h"

#include "support/fake_http_service.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using namespace knowledge_object_storage;
using nlohmann::json;
using test_support::FakeHttpService;

// Hosts accepted in the URL table end with this suffix. The leading dot is part of it, so the
// bucket name comes before a full label boundary.
constexpr char SUFFIX[] = ".oss.localhost";

// Puts the host suffix into the process environment before each test and removes it afterwards, so
// the URL checks accept the local names used here and later tests do not inherit them.
class OssUploadChecks : public ::testing::Test {
protected:
    // The final 1 makes setenv overwrite a value that is already there, so a suffix from the
    // caller's shell cannot change the results.
    void SetUp() override { ::setenv("KELVO_OSS_HOST_SUFFIX", SUFFIX, 1); }
    void TearDown() override { ::unsetenv("KELVO_OSS_HOST_SUFFIX"); }
};

TEST_F(OssUploadChecks, SignedUrls)
{
    struct Row {
        std::string url;
        char const* result; // the URL as sent, or the error
    };
    // The first two rows show the normal form: outer blanks go, scheme and host become lower case,
    // and the escape %2F stays as it is, since decoding it would alter a signed query. The last
    // two tell the other errors apart: text without a scheme is invalid, while the file URL gets
    // the missing host error and not the unsupported one, so the host is looked for before the
    // scheme is judged.
    Row const rows[] = {
        {" https://bucket.oss.localhost:8443/o/k?partNumber=1&X-Sig=a%2Fb ", "https://bucket.oss.localhost:8443/o/k?partNumber=1&X-Sig=a%2Fb"},
        {"HTTPS://Bucket.OSS.localhost/k", "https://bucket.oss.localhost/k"},
        {"http://bucket.oss.localhost/k", "unsupported signed OSS upload URL"},
        {"https://bucket.example.com/k", "unsupported signed OSS upload URL"},
        {"https://oss.localhost.example/k", "unsupported signed OSS upload URL"},
        {"https://user@bucket.oss.localhost/k", "unsupported signed OSS upload URL"},
        {"https://user:pw@bucket.oss.localhost/k", "unsupported signed OSS upload URL"},
        {"ftp://bucket.oss.localhost/k", "unsupported signed OSS upload URL"},
        {"/just/a/path", "invalid signed OSS upload URL"},
        {"file:///tmp/part", "signed OSS upload URL must contain a host"},
    };
    for (auto const& row : rows) {
        // Success and failure are folded into one string, so one column of the table can hold
        // either the normalised URL or the error.
        auto url = knowledge_oss_upload_endpoint(row.url);
        EXPECT_EQ(url ? url->to_string() : url.error(), row.result) << row.url;
    }
}

TEST_F(OssUploadChecks, HeadersByTheirRules)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        Headers headers;
        std::string result; // "name=value;" per header sent, or the error
    };
    // Names are trimmed and lower-cased before they are judged, which is why " HOST " is refused
    // like any other unsupported name. Two headers that become the same name are both kept, in
    // their order. A tab or non-ASCII text may stand in a value, and a value may be empty, but a
    // newline or the byte 0x7F makes it invalid. The last row holds two bad headers and expects
    // the error of the earlier one.
    Row const rows[] = {
        {{{" Content-Type ", " application/pdf "}, {"X-Oss-Meta-A", "b\tc"}, {"x-oss-meta-a", "é"}},
         "content-type=application/pdf;x-oss-meta-a=b\tc;x-oss-meta-a=é;"},
        {{{"Content-MD5", ""}}, "content-md5=;"},
        {{{"Authorization", "x"}}, "unsupported signed OSS upload header"},
        {{{" HOST ", "x"}}, "unsupported signed OSS upload header"},
        {{{"Transfer-Encoding", "chunked"}}, "unsupported signed OSS upload header"},
        {{{"Cookie", "a=b"}}, "unsupported signed OSS upload header"},
        {{{"x a", "b"}}, "invalid signed OSS upload header name"},
        {{{"", "b"}}, "invalid signed OSS upload header name"},
        {{{"x-a", "b\nc"}}, "invalid signed OSS upload header value"},
        {{{"x-a", "b\x7f"}}, "invalid signed OSS upload header value"},
        {{{"x a", "b"}, {"Cookie", "c"}}, "invalid signed OSS upload header name"},
    };
    for (auto const& row : rows) {
        auto checked = checked_oss_upload_headers(row.headers);
        std::string result;
        if (!checked)
            result = checked.error();
        // After a failure value_or yields an empty list, so the loop adds nothing and result stays
        // the bare error text.
        for (auto const& [name, value] : checked.value_or(Headers{}))
            result += name + "=" + value + ";";
        EXPECT_EQ(result, row.result);
    }
}

TEST_F(OssUploadChecks, EtagsAndBodies)
{
    // A usable ETag comes back unchanged, with its quotes, weak prefix and even a trailing tab. An
    // absent one or one with bytes outside ASCII gives no value, not an error.
    EXPECT_EQ(usable_etag("\"9b2cf535f27731c974343645a3985328\""), "\"9b2cf535f27731c974343645a3985328\"");
    EXPECT_EQ(usable_etag("W/\"a b\"\t"), "W/\"a b\"\t");
    EXPECT_FALSE(usable_etag(std::nullopt));
    EXPECT_FALSE(usable_etag("\"caf\xc3\xa9\""));
    EXPECT_EQ(decoded_text_body("", std::nullopt), "");
    // The byte 0xFF cannot occur in UTF-8, so it becomes U+FFFD, which is the three bytes EF BF
    // BD.
    EXPECT_EQ(decoded_text_body("ok \xff", std::nullopt), "ok \xEF\xBF\xBD");
    // The charset parameter is honoured even in quotes: 0xE9 in ISO-8859-1 is é, written in UTF-8
    // as C3 A9. With an unknown charset, as in the next check, the same byte is read as UTF-8,
    // where it is malformed and is replaced.
    EXPECT_EQ(decoded_text_body("caf\xe9", "text/plain; charset=\"ISO-8859-1\""), "caf\xc3\xa9");
    EXPECT_EQ(decoded_text_body("caf\xe9", "text/plain; charset=no-such-charset"), "caf\xEF\xBF\xBD");
}

TEST_F(OssUploadChecks, TheMethodIsCheckedFirstAndHeadersBeforeTheOperation)
{
    KnowledgeUploadCancellationRegistry registry;
    struct Row {
        KnowledgeOssUploadPart part;
        char const* error;
    };
    // Each row but the last carries a second fault that a later check would report, so the error
    // shows which check ran first. The order is method, URL, headers, operation. " put " passes
    // the method check, trimmed and in any case, and so reaches the URL error.
    Row const rows[] = {
        {{.signed_url = "not a url", .method = "POST", .headers = {}, .binary_body = {}, .operation_id = {}},
         "OSS multipart upload only supports PUT"},
        {{.signed_url = "not a url", .method = "", .headers = {}, .binary_body = {}, .operation_id = {}},
         "OSS multipart upload only supports PUT"},
        {{.signed_url = "not a url", .method = " put ", .headers = {}, .binary_body = {}, .operation_id = {}}, "invalid signed OSS upload URL"},
        {{.signed_url = "https://b.oss.localhost/k", .method = "PUT", .headers = {{"Cookie", "c"}}, .binary_body = {},
          .operation_id = "never-begun-operation"},
         "unsupported signed OSS upload header"},
        {{.signed_url = "https://b.oss.localhost/k", .method = "PUT", .headers = {}, .binary_body = {},
          .operation_id = "never-begun-operation"},
         "knowledge upload operation is unavailable"},
    };
    for (auto const& row : rows) {
        auto result = knowledge_oss_upload_part(registry, row.part);
        // This must be fatal, because reading error() from a result that holds a value is
        // undefined behaviour.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
    }
}

// Runs real uploads against one fake store shared by the whole suite. The certificate directory
// and the server are made once, while the CA setting and the cleared store are renewed for each
// test.
class OssUploadOverTls : public OssUploadChecks {
protected:
    static void SetUpTestSuite()
    {
        // The directory and its certificate must exist before the store starts, since the store is
        // given that path on its command line. Both objects are owned through the static pointers
        // until TearDownTestSuite.
        s_certificates = new test_support::TempDir("kelvo-oss-tls");
        ASSERT_TRUE(test_support::make_test_certificate(s_certificates->path(), {"*.oss.localhost", "bucket.oss.localhost"}));
        s_store = FakeHttpService::start_fake("fake_object_store.mjs", FakeHttpService::Tls::Off,
                                              "--tls-dir=" + s_certificates->path().string())
                      .release();
        ASSERT_NE(s_store, nullptr);
    }
    static void TearDownTestSuite()
    {
        // The server goes first, while the directory it was started with still exists. Deleting a
        // null pointer does nothing, so a set-up that stopped halfway can be torn down too.
        delete s_store;
        delete s_certificates;
    }
    void SetUp() override
    {
        OssUploadChecks::SetUp();
        ::setenv("KELVO_HTTP_CA_FILE", (s_certificates->path() / "ca.pem").c_str(), 1);
        // The server outlives each test, so it is cleared here; the check for exactly one recorded
        // request counts from this point.
        s_store->clear();
    }
    void TearDown() override
    {
        ::unsetenv("KELVO_HTTP_CA_FILE");
        OssUploadChecks::TearDown();
    }
    static std::string url(std::string const& target)
    {
        // The port is known only once the server runs. The host matches both the certificate and
        // the allowed suffix.
        return "https://bucket.oss.localhost:" + std::to_string(s_store->https_port()) + target;
    }

    static inline test_support::TempDir* s_certificates = nullptr;
    static inline FakeHttpService* s_store = nullptr;
};

TEST_F(OssUploadOverTls, APartGoesOutAsSignedAndItsEtagComesBack)
{
    KnowledgeUploadCancellationRegistry registry;
    // The escapes %2B and %3D must reach the server byte for byte, because a decoded or re-encoded
    // query would no longer be the one that was signed.
    std::string const target = "/doc.pdf?partNumber=1&uploadId=U1&Expires=99&Signature=a%2Bb%3D";
    auto const answer = knowledge_oss_upload_part(
        registry, {.signed_url = url(target), .method = "put",
                   .headers = {{"Content-Type", "application/pdf"}, {"X-Oss-Date", "Tue, 15 Dec 2026"}},
                   .binary_body = "hello", .operation_id = {}});
    ASSERT_TRUE(answer) << answer.error();
    // The quotes belong to the ETag's value, hence the escaped quotes in the JSON. The text is
    // compared whole, so the order of the keys counts as well.
    EXPECT_EQ(to_ordered_json(*answer).dump(), R"({"status":200,"etag":"\"5d41402abc4b2a76b9719d911017c592\"","body":""})");
    auto const sent = s_store->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    EXPECT_EQ(sent[0]["target"], target);
    EXPECT_EQ(sent[0]["body"], "hello");
    std::vector<std::string> names;
    // Each recorded header is a pair with its name first. The std::find calls below compare case
    // exactly, so they check that the names went out in lower case.
    for (auto const& header : sent[0]["headers"])
        names.push_back(header[0]);
    EXPECT_NE(std::find(names.begin(), names.end(), "content-type"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "x-oss-date"), names.end());
    EXPECT_FALSE(test_support::recorded_header(sent[0], "Authorization"));
    EXPECT_EQ(test_support::recorded_header(sent[0], "Accept"), "*/*");

    auto const empty = knowledge_oss_upload_part(registry, {.signed_url = url("/doc.pdf?partNumber=2"), .method = "PUT",
                                                            .headers = {}, .binary_body = "", .operation_id = {}});
    ASSERT_TRUE(empty);
    // The store now holds both requests of this test, and the last one is the empty part.
    auto const bare = s_store->requests().back();
    EXPECT_EQ(bare["body"], "");
    EXPECT_FALSE(test_support::recorded_header(bare, "Content-Type")) << "nothing of ours is added";
}

TEST_F(OssUploadOverTls, ErrorStatusesAreAnswers)
{
    KnowledgeUploadCancellationRegistry registry;
    std::string const xml = "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code></Error>";
    // The scripted 403 must come back as a successful result with its status and body, so that the
    // caller can read the store's own error. Only a failed exchange, as below, is an error.
    s_store->script("PUT", "/expired", json::array({{{"status", 403}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", xml}}}));
    auto const answer = knowledge_oss_upload_part(registry, {.signed_url = url("/expired"), .method = "PUT", .headers = {},
                                                             .binary_body = "x", .operation_id = {}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_FALSE(answer->etag);
    EXPECT_EQ(answer->body, xml);

    ::unsetenv("KELVO_HTTP_CA_FILE");
    // The CA setting was just removed within the test, so this call must notice the change and not
    // reuse the trust of the previous one. TearDown removes it again, which does no harm.
    auto const untrusted = knowledge_oss_upload_part(registry, {.signed_url = url("/k"), .method = "PUT", .headers = {},
                                                                .binary_body = "x", .operation_id = {}});
    EXPECT_EQ(untrusted ? "sent" : untrusted.error(), "native OSS upload failed: network") << "the test CA is not trusted";
}

} // namespace
