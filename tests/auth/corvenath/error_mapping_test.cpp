// Error strings of non-success replies and of transport failures.
#include "auth/corvenath/error_mapping.h"

#include <gtest/gtest.h>

using namespace auth_corvenath;

namespace {

net::Url endpoint() { return *net::Url::parse("https://svc.example/api/x?token=secret"); }

TEST(ErrorMapping, NonSuccessReplies)
{
    struct Row {
        char const* name;
        std::uint16_t status;
        char const* payload; // JSON text, or "" for null
        char const* label;
        char const* expected;
    };
    Row const rows[] = {
        {"storage failure on 500 answers 503", 500, R"({"error":{"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED"}})", "logout request",
         R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED","status":503})"},
        {"credentials invalid on 503", 503, R"({"error":{"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","message":"m"}})", "x request",
         R"({"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","status":503})"},
        {"migration on 409", 409, R"({"error":{"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}})", "x request",
         R"({"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409})"},
        {"migration code on 503 is a plain server error", 503, R"({"error":{"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","message":"busy"}})", "x request",
         "Corvenath x request failed: HTTP 503"},
        {"trimmed message on 400", 400, R"({"error":{"message":"  denied  "}})", "logout request",
         "Corvenath logout request failed: denied (HTTP 400)"},
        {"error as a text", 404, R"({"error":"missing"})", "x request", "Corvenath x request failed: missing (HTTP 404)"},
        {"top-level message after an error object", 404, R"({"error":{"message":5},"message":"top"})", "x request",
         "Corvenath x request failed: top (HTTP 404)"},
        {"blank message", 422, R"({"message":"   "})", "x request", "Corvenath x request failed: HTTP 422"},
        {"not JSON", 400, "", "x request", "Corvenath x request failed: HTTP 400"},
        {"not an object", 400, "[1,2]", "x request", "Corvenath x request failed: HTTP 400"},
        {"code of another type", 409, R"({"error":{"code":7,"message":"m"}})", "x request", "Corvenath x request failed: m (HTTP 409)"},
        {"connector package", 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID"},"execution_id":"Ab-1_2"})", "Tovrel template request",
         R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":"Ab-1_2","message":"","status":400})"},
        {"connector package, id starting with a dash", 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","message":"bad"},"execution_id":"-a"})", "Tovrel template request",
         R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":null,"message":"bad","status":400})"},
        {"connector package, id with a dot", 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID"},"execution_id":"a.b"})", "Tovrel template request",
         R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":null,"message":"","status":400})"},
        {"connector package under another label", 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID"}})", "Tovrel summary request",
         "Corvenath Tovrel summary request failed: HTTP 400"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json payload = *row.payload ? Json::parse(row.payload) : Json(nullptr);
        EXPECT_EQ(corvenath_error_from_payload(endpoint(), row.status, payload, row.label, std::nullopt), row.expected);
    }
    Json long_id = Json::parse(R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID"}})");
    long_id["execution_id"] = std::string(129, 'a');
    EXPECT_EQ(Json::parse(corvenath_error_from_payload(endpoint(), 400, long_id, "Tovrel template request", std::nullopt))["executionId"], nullptr);
    long_id["execution_id"] = std::string(128, 'a');
    EXPECT_EQ(Json::parse(corvenath_error_from_payload(endpoint(), 400, long_id, "Tovrel template request", std::nullopt))["executionId"], std::string(128, 'a'));
}

TEST(ErrorMapping, AnEchoedBearerTokenIsNeverShown)
{
    struct Row {
        char const* name;
        std::uint16_t status;
        char const* payload;
        std::optional<std::string_view> token;
        char const* expected;
    };
    Row const rows[] = {
        {"echoed twice", 401, R"x({"message":"invalid bearer tok-12345678 (tok-12345678)"})x", " tok-12345678 ",
         "Corvenath Tovrel template request failed: invalid bearer [REDACTED] ([REDACTED]) (HTTP 401)"},
        {"in a connector package text", 400,
         R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","message":"bad tok-12345678"},"execution_id":"a1"})", "tok-12345678",
         R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":"a1","message":"bad [REDACTED]","status":400})"},
        {"a short token matches ordinary words", 401, R"({"message":"bad token abc"})", "abc",
         "Corvenath Tovrel template request failed: bad token abc (HTTP 401)"},
        {"no token", 401, R"({"message":"bad tok-12345678"})", std::nullopt,
         "Corvenath Tovrel template request failed: bad tok-12345678 (HTTP 401)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(corvenath_error_from_payload(endpoint(), row.status, Json::parse(row.payload), "Tovrel template request", row.token),
                  row.expected);
    }
}

TEST(ErrorMapping, TransportFailures)
{
    using net::HttpErrorKind;
    struct Row {
        net::HttpError error;
        char const* code;
    };
    Row const rows[] = {
        {{.kind = HttpErrorKind::Connect, .timed_out = true, .message = "secret text"}, "network_timeout"},
        {{.kind = HttpErrorKind::Timeout, .timed_out = true, .message = {}}, "network_timeout"},
        {{.kind = HttpErrorKind::Connect, .timed_out = false, .message = {}}, "network_unreachable"},
        {{.kind = HttpErrorKind::Body, .timed_out = false, .message = {}}, "network_error"},
        {{.kind = HttpErrorKind::Transport, .timed_out = false, .message = {}}, "network_error"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(map_tovrel_send_error(row.error, endpoint(), "Tovrel summary request"),
                  std::string("Tovrel summary request failed: ") + row.code);
        EXPECT_EQ(map_feedback_send_error(row.error, endpoint(), "Corvenath feedback submit request"),
                  std::string("Corvenath feedback submit request failed: ") + row.code);
    }
}

} // namespace
