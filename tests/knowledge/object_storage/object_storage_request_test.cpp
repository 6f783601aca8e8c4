// Object-storage requests: the route allow-list, the checks before anything is sent, what the gateway receives,
// how every status is answered, and the cancel race up to the response head.
#include "knowledge/object_storage/object_storage_request.h"

#include "support/fake_http_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace {

using namespace knowledge_object_storage;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpService;

TEST(ObjectStorageAllowList, RoutesQueriesAndNumbers)
{
    struct Row {
        char const* method;
        std::string path;
        bool allowed;
    };
    // The same session under both route prefixes; most rows use the first and a few repeat a shape
    // with the second.
    std::string const s = "/api/dravo/v1/upload-sessions/s1";
    std::string const o = "/api/object-storage/v1/upload-sessions/s1";
    // Numbers must fit their type. An offset may reach 18446744073709551615, the largest 64-bit
    // value, and one more is refused. Part numbers run from 1 to 4294967295, so 0 and 4294967296
    // fail. Leading zeros and "+5" pass, while "-1" and an empty value do not. The chunk route
    // needs exactly the offset key; other routes take no query, though a bare "?" is accepted.
    // Session ids and part numbers may not be empty.
    Row const rows[] = {
        {"POST", "/api/dravo/v1/capabilities/exchange", true},
        {"POST", "/api/object-storage/v1/capabilities/exchange", true},
        {"POST", "/api/dravo/v1/capabilities/exchange?a=1", false},
        {"POST", "/api/dravo/v2/capabilities/exchange", false},
        {"POST", "api/dravo/v1/capabilities/exchange", false},
        {"GET", s, true},
        {"GET", o, true},
        {"GET", s + "/", false},
        {"GET", s + "?x=1", false},
        {"GET", "/api/dravo/v1/upload-sessions/", false},
        {"PUT", s + "/chunks?offset=0", true},
        {"PUT", s + "/chunks?offset=+5", true},
        {"PUT", o + "/chunks?offset=0012", true},
        {"PUT", s + "/chunks?offset=18446744073709551615", true},
        {"PUT", s + "/chunks?offset=18446744073709551616", false},
        {"PUT", s + "/chunks?offset=", false},
        {"PUT", s + "/chunks?offset=-1", false},
        {"PUT", s + "/chunks?offset=5&x=1", false},
        {"PUT", s + "/chunks?size=5", false},
        {"PUT", s + "/chunks", false},
        {"PUT", s + "/parts/1/receipt", true},
        {"PUT", s + "/parts/007/receipt", true},
        {"POST", s + "/parts/4294967295/sign", true},
        {"POST", s + "/parts/4294967296/sign", false},
        {"POST", s + "/parts/0/sign", false},
        {"POST", s + "/parts/a/sign", false},
        {"POST", s + "/parts//sign", false},
        {"PUT", s + "/parts/1/sign", false},
        {"POST", s + "/seal", true},
        {"POST", s + "/seal?", true},
        {"POST", s + "/seal?x=1", false},
        {"POST", "/api/dravo/v1/upload-sessions//seal", false},
        {"DELETE", s, false},
        {"PATCH", s + "/seal", false},
        {"GET", "/api/dravo/v1/upload-sessions/a..b", false},
        {"GET", "/api/dravo/v1/upload-sessions/%2E", false},
        {"GET", "/api/object-storage/v1/upload-sessions/%2e", false},
        {"GET", "/api/dravo/v1/upload-sessions/a\\b", false},
        {"GET", "/api/dravo/v1/upload-sessions/a#b", false},
        {"PUT", s + "/chunks?offset=1://", false},
    };
    for (auto const& row : rows)
        EXPECT_EQ(is_allowed_knowledge_object_storage_request(row.method, row.path), row.allowed) << row.method << " " << row.path;
}

// The gateway is shared by the suite and cleared before each test, while the registry is a member
// and so starts empty for every test.
class ObjectStorageRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The raw pointer owns the gateway from here until TearDownTestSuite deletes it.
        s_gateway = FakeHttpService::start_fake("fake_knowledge_gateway.mjs").release();
        ASSERT_NE(s_gateway, nullptr);
    }
    static void TearDownTestSuite() { delete s_gateway; }
    void SetUp() override { s_gateway->clear(); }

    // A valid chunk upload that the tests then change in one place. The padded lower-case method
    // and the padded token are deliberate input for the trimming checks.
    static KnowledgeObjectStorageRequest chunk(std::string path = "/api/dravo/v1/upload-sessions/s1/chunks?offset=0012")
    {
        // The length 3 is given because the first byte is zero; without it the string would end
        // there and be empty.
        return KnowledgeObjectStorageRequest{.gateway_base = s_gateway->http_base(), .path = std::move(path),
                                             .method = " put ", .authorization = " Bearer  cap ", .content_type = {},
                                             .json_body = {}, .binary_body = std::string("\x00\x01\xff", 3), .operation_id = {}};
    }
    // Puts answer and error into one string. The ordered form keeps status before body, so tests
    // can compare exact text.
    static std::string answer_of(std::expected<KnowledgeJsonResponse, std::string> const& result)
    {
        return result ? to_ordered_json(*result).dump() : result.error();
    }

    // GoogleTest builds a new fixture object for each test, so operations begun in one test are
    // unknown in the next.
    KnowledgeUploadCancellationRegistry m_registry;
    static inline FakeHttpService* s_gateway = nullptr;
};

TEST_F(ObjectStorageRequests, BodiesGoOutAsTheyCame)
{
    auto const sent_chunk = knowledge_object_storage_request(m_registry, chunk());
    EXPECT_EQ(answer_of(sent_chunk), R"({"status":200,"body":{"ok":true}})");
    // The bytes are dropped before JSON is set because a request holding both is refused. The
    // text/plain type stays in place to show that it is ignored for JSON.
    auto json_request = chunk("/api/object-storage/v1/upload-sessions/s1/seal");
    json_request.method = "POST";
    json_request.binary_body.reset();
    json_request.content_type = "text/plain";
    json_request.json_body = Json{{"action", "seal"}};
    EXPECT_TRUE(knowledge_object_storage_request(m_registry, json_request));
    // Without either body the request must go out empty and without a Content-Type.
    auto bare = chunk("/api/dravo/v1/upload-sessions/s1");
    bare.method = "GET";
    bare.binary_body.reset();
    EXPECT_TRUE(knowledge_object_storage_request(m_registry, bare));

    // The three calls ran one after another, so the recorded order is the call order.
    auto const sent = s_gateway->requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    // The offset keeps its leading zeros: it is checked as a number but sent as the text that came
    // in.
    EXPECT_EQ(sent[0]["target"], "/api/dravo/v1/upload-sessions/s1/chunks?offset=0012");
    EXPECT_EQ(sent[0]["bodyBase64"], "AAH/");
    EXPECT_EQ(test_support::recorded_header(sent[0], "Content-Type"), "application/octet-stream");
    // Only the outer spaces are trimmed; the two inside the value stay.
    EXPECT_EQ(test_support::recorded_header(sent[0], "Authorization"), "Bearer  cap");
    EXPECT_EQ(test_support::recorded_header(sent[0], "Accept"), "application/json");
    EXPECT_EQ(sent[1]["body"], R"({"action":"seal"})");
    EXPECT_EQ(test_support::recorded_header(sent[1], "Content-Type"), "application/json") << "contentType is for bytes only";
    EXPECT_EQ(sent[2]["body"], "");
    EXPECT_FALSE(test_support::recorded_header(sent[2], "Content-Type"));
}

TEST_F(ObjectStorageRequests, RefusalsComeInOrderAndSendNothing)
{
    // Prepares the one id that is known but already cancelled. The other id used below is never
    // begun, so it gives a different error.
    ASSERT_TRUE(knowledge_upload_operation_begin(m_registry, "cancelled-operation-01"));
    ASSERT_TRUE(knowledge_upload_operation_cancel(m_registry, "cancelled-operation-01"));
    struct Row {
        char const* name;
        std::function<void(KnowledgeObjectStorageRequest&)> change;
        char const* error;
    };
    // The first row is wrong in two ways, unknown operation and DELETE, and the operation error
    // must win. The two-bodies row uses an empty object and an empty string, so a body counts by
    // being present, not by having content.
    Row const rows[] = {
        {"unknown operation before every other check", [](auto& r) { r.operation_id = "never-begun-operation"; r.method = "DELETE"; },
         "knowledge upload operation is unavailable"},
        {"cancelled before sending", [](auto& r) { r.operation_id = "cancelled-operation-01"; }, "knowledge_upload_cancelled"},
        {"DELETE", [](auto& r) { r.method = "DELETE"; }, "unsupported knowledge object-storage request"},
        {"offset with a second key", [](auto& r) { r.path = "/api/dravo/v1/upload-sessions/s1/chunks?offset=5&x=1"; },
         "unsupported knowledge object-storage request"},
        {"lower-case bearer", [](auto& r) { r.authorization = "bearer t"; }, "invalid object-storage authorization"},
        {"blank token", [](auto& r) { r.authorization = "Bearer    "; }, "invalid object-storage authorization"},
        {"line feed in the token", [](auto& r) { r.authorization = "Bearer a\nb"; }, "invalid object-storage authorization"},
        {"two bodies", [](auto& r) { r.json_body = Json::object(); r.binary_body = ""; },
         "object-storage request cannot contain both JSON and binary bodies"},
        {"off the origin", [](auto& r) { r.gateway_base = "ftp://127.0.0.1"; }, "unsupported knowledge gateway base URL"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row changes a new copy, so no fault carries over into the next row.
        auto request = chunk();
        row.change(request);
        EXPECT_EQ(answer_of(knowledge_object_storage_request(m_registry, request)), row.error);
    }
    // Counterpart to the two-bodies row: JSON null beside bytes is treated as no JSON body, and
    // the request goes out.
    auto json_null_beside_bytes = chunk();
    json_null_beside_bytes.json_body = Json(nullptr);
    EXPECT_TRUE(knowledge_object_storage_request(m_registry, json_null_beside_bytes)) << "a null JSON body is none";
    // The one recorded request is the accepted one just above, so none of the refused rows sent
    // anything.
    EXPECT_EQ(s_gateway->requests().size(), 1u);
}

TEST_F(ObjectStorageRequests, EveryStatusIsAnAnswerAndFailuresNameTheirKind)
{
    struct Row {
        char const* name;
        json reply;
        char const* answer;
    };
    // The first four rows got a full response and are answered with its status, whatever it is; an
    // empty body becomes null. The last three never got one, and their texts separate a body cut
    // while reading, a closed connection and a missing response head.
    Row const rows[] = {
        {"204", {{"status", 204}}, R"({"status":204,"body":null})"},
        {"502 page", {{"status", 502}, {"body", "<html>bad</html>"}}, R"({"status":502,"body":{"message":"<html>bad</html>"}})"},
        {"404 JSON", {{"status", 404}, {"bodyJson", {{"code", "gone"}}}}, R"({"status":404,"body":{"code":"gone"}})"},
        {"302 not followed", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}, R"({"status":302,"body":null})"},
        {"cut body", {{"body", std::string(100, 'x')}, {"truncateAt", 10}}, "read native object-storage response failed"},
        {"closed", {{"close", true}}, "native object-storage request failed: network"},
        {"no head", {{"noReply", true}}, "native object-storage request failed: timeout"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_gateway->clear();
        // The reply is scripted for the path without its query, although chunk() sends
        // "?offset=0012".
        s_gateway->script("PUT", "/api/dravo/v1/upload-sessions/s1/chunks", json::array({row.reply}));
        // The short limit of 500 ms is there for the last row, which gets no reply and would
        // otherwise wait for the default limit.
        EXPECT_EQ(answer_of(knowledge_object_storage_request(m_registry, chunk(), 500ms)), row.answer);
    }
}

TEST_F(ObjectStorageRequests, StoppingTheOperationEndsARequestWaitingForItsHead)
{
    // Three ways to stop a running request: cancel its operation, end it, or begin the same id
    // again, which replaces the operation that the request belongs to.
    enum class Stop { Cancel, End, BeginAgain };
    for (auto stop : {Stop::Cancel, Stop::End, Stop::BeginAgain}) {
        SCOPED_TRACE(static_cast<int>(stop));
        s_gateway->clear();
        // The head is held back for 10 seconds, longer than the 5 seconds waited below, so an
        // answer in time cannot come from the gateway.
        s_gateway->script("PUT", "/api/dravo/v1/upload-sessions/s1/chunks", json::array({{{"delayHeadMs", 10000}}}));
        std::string const id = "operation-waiting-head";
        // The operation has to exist before the request starts, or the request is refused as
        // unavailable.
        ASSERT_TRUE(knowledge_upload_operation_begin(m_registry, id));
        auto request = chunk();
        request.operation_id = id;
        // The request runs on its own thread because this one must stop it. The lambda holds
        // references, which stay valid: the future is declared after the request, so it is
        // destroyed first, and its destructor waits for the thread.
        auto pending = std::async(std::launch::async, [&] { return knowledge_object_storage_request(m_registry, request); });
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        // Waits until the gateway has recorded the request. Stopping sooner could trigger the
        // check before sending, which gives the same error text and would hide a wait that cannot
        // be interrupted.
        while (s_gateway->requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(s_gateway->requests().size(), 1u) << "the request reached the gateway";
        // Taken just before the stop, so the time measured below leaves out the start of the
        // request.
        auto const stopped = std::chrono::steady_clock::now();
        if (stop == Stop::Cancel)
            ASSERT_TRUE(knowledge_upload_operation_cancel(m_registry, id));
        else if (stop == Stop::End)
            ASSERT_TRUE(knowledge_upload_operation_end(m_registry, id));
        else
            ASSERT_TRUE(knowledge_upload_operation_begin(m_registry, id));
        // A bounded wait, so that a request which ignores the stop fails here instead of blocking
        // in get().
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        // One second is far below the 10-second delay, so the stop must wake the waiting request
        // and not merely be noticed when the head arrives.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
        // All three ways of stopping give the caller the same error text.
        EXPECT_EQ(answer_of(pending.get()), "knowledge_upload_cancelled");
        (void)knowledge_upload_operation_end(m_registry, id);
    }
}

} // namespace
