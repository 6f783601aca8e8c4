// The knowledge request allow-list, the endpoint builder and the checks the JSON request makes before sending.
#include "knowledge/object_storage/endpoint.h"
#include "knowledge/object_storage/json_proxy.h"

#include <gtest/gtest.h>

namespace {

using namespace knowledge_object_storage;

// Digits and letters of both cases are mixed here, so each row built from it also shows that
// upper-case hex is accepted.
constexpr char PROXY_UUID[] = "0123abcd-4567-89ef-ABCD-0123456789ab";

// Method and path are judged as a pair: the search path passes with POST and is refused with GET.
TEST(KnowledgeAllowList, MethodsAndPathShapes)
{
    std::string const u = PROXY_UUID;
    struct Row {
        char const* method;
        std::string path;
        bool allowed;
    };
    // An empty query counts as none, so the namespaces POST passes with a bare "?" but not with
    // "?x=1". Document ids must have the full shape: dropping one character with substr(1), or
    // adding a slash after it, is enough to be refused. Elsewhere segments are looser, as the
    // empty one before "/capacity" shows. Dots, percent-encoded dots, "#", "://" and backslashes
    // are refused even inside a query.
    Row const rows[] = {
        {"POST", "/api/morvik-kb/kb/search", true},
        {"POST", "/api/morvik-kb/kb/search?x=1", false},
        {"GET", "/api/morvik-kb/kb/search", false},
        {"GET", "/api/dravo/document-access", true},
        {"GET", "/api/dravo/documents/" + u, true},
        {"GET", "/api/dravo/documents/" + u.substr(1), false},
        {"GET", "/api/dravo/documents/" + u + "/", false},
        {"GET", "/api/dravo/documents/" + u + "/content", true},
        {"HEAD", "/api/dravo/documents/" + u + "/content", true},
        {"GET", "/api/dravo/document-spaces?limit=5", true},
        {"GET", "/api/dravo/document-spaces//capacity", true},
        {"GET", "/api/dravo/document-namespaces/n/folders/f/children", true},
        {"POST", "/api/dravo/document-namespaces", true},
        {"POST", "/api/dravo/document-namespaces?", true},
        {"POST", "/api/dravo/document-namespaces?x=1", false},
        {"DELETE", "/api/dravo/document-namespaces/n/documents/d?force=1", true},
        {"POST", "/api/dravo/document-upload-batches/" + u + "/items/" + u + ":abort", true},
        {"POST", "/api/dravo/document-upload-batches/" + u + "/items/" + u + ":abort:abort", true},
        {"POST", "/api/dravo/document-upload-batches/" + u + "/items/" + u, false},
        {"PUT", "/api/dravo/document-upload-batches/" + u + "/items/" + u + "/finalization", true},
        {"PATCH", "/api/dravo/document-namespaces/n/folders/f", true},
        {"OPTIONS", "/api/dravo/document-access", false},
        {"GET", "/api/dravo/../dravo/document-access", false},
        {"GET", "/api/dravo/document-spaces?q=%2E", false},
        {"GET", "/api/dravo/document-spaces?q=a#b", false},
        {"GET", "/api/dravo/document-spaces?u=http://x", false},
        {"GET", "/api/dravo/document-spaces\\x", false},
        {"GET", "/api/dravo/", false},
        {"GET", "/api/other/document-access", false},
    };
    for (auto const& row : rows)
        EXPECT_EQ(is_allowed_knowledge_json_request(row.method, row.path), row.allowed) << row.method << " " << row.path;
}

TEST(KnowledgeEndpoint, StaysOnTheGatewayOrigin)
{
    struct Row {
        char const* base;
        char const* path;
        char const* result; // a URL, or the error text
    };
    // Only scheme, host and port of the base survive: in the first row its spaces, path, query and
    // fragment all disappear. A path starting with "//" would resolve to another host, and an
    // absolute URL could switch https to http, so both are refused.
    Row const rows[] = {
        {" https://kb.example/base/path?q=1#f ", "/api/dravo/document-access?x=1", "https://kb.example/api/dravo/document-access?x=1"},
        {"http://127.0.0.1:8080", "/api/dravo/x", "http://127.0.0.1:8080/api/dravo/x"},
        {"not a url", "/x", "invalid knowledge gateway base URL"},
        {"ftp://kb.example", "/x", "unsupported knowledge gateway base URL"},
        {"https://user@kb.example", "/x", "unsupported knowledge gateway base URL"},
        {"https://user:pw@kb.example", "/x", "unsupported knowledge gateway base URL"},
        {"https://kb.example", "//other.example/x", "object-storage request must stay on the knowledge gateway origin"},
        {"https://kb.example", "http://kb.example/x", "object-storage request must stay on the knowledge gateway origin"},
    };
    for (auto const& row : rows) {
        auto url = knowledge_object_storage_endpoint(row.base, row.path);
        // The URL and the error share one column, so a row that fails where it should succeed
        // prints its error text.
        EXPECT_EQ(url ? url->to_string() : url.error(), row.result) << row.base << " " << row.path;
    }
}

TEST(KnowledgeJsonChecks, UuidShapeAuthorizationAndBodies)
{
    EXPECT_TRUE(is_uuid_like(PROXY_UUID));
    // The final "g" is the only non-hex character.
    EXPECT_FALSE(is_uuid_like("0123abcd-4567-89ef-ABCD-0123456789ag"));
    // The first hyphen is replaced by a digit, so the length stays 36 and only the hyphen position
    // is wrong.
    EXPECT_FALSE(is_uuid_like("0123abcd04567-89ef-ABCD-0123456789ab"));
    EXPECT_EQ(checked_dravo_authorization("  Bearer t  "), "Bearer t");
    // Outer spaces are trimmed, but a line feed at the end still refuses the value.
    for (char const* refused : {"bearer t", "Bearer    ", "Bearer t\n", "Bearer a\rb", "Token t"})
        EXPECT_FALSE(checked_dravo_authorization(refused)) << refused;
    // No body at all becomes JSON null, not an empty message.
    EXPECT_EQ(decoded_knowledge_body(""), nullptr);
    EXPECT_EQ(decoded_knowledge_body("{\"a\":1}").dump(), R"({"a":1})");
    // Text after a complete JSON value makes the whole body plain text, which is kept entire under
    // "message".
    EXPECT_EQ(decoded_knowledge_body("{\"a\":1} tail").dump(), R"({"message":"{\"a\":1} tail"})");
    // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, without which dump() would throw.
    EXPECT_EQ(decoded_knowledge_body("bad \xff").dump(), "{\"message\":\"bad \xEF\xBF\xBD\"}");
}

} // namespace
