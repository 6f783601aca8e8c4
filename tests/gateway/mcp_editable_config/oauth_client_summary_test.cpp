// The OAuth client summary read from mcp-oauth.json beside a given mcp.json: what is taken, what is dropped and
// what makes the file unusable.
#include "gateway/mcp_editable_config/oauth_client_summary.h"

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace mcp_editable_config;
namespace fs = std::filesystem;

class OAuthClientSummary : public test_support::ScratchFolderTest {
protected:
    void write_settings(std::string const& text) const
    {
        std::ofstream(m_folder / "mcp-oauth.json", std::ios::binary) << text;
    }

    // The summary as JSON, "none", or the error text.
    std::string read(std::string_view server = "srv") const
    {
        auto const summary = read_pre_registered_oauth_client_summary(m_folder / "mcp.json", server);
        if (!summary)
            return summary.error();
        return *summary ? to_json(**summary).dump() : "none";
    }
};

std::string server_entry(std::string const& scope, std::string const& information)
{
    return R"({"srv":{"requestedScope":)" + scope + R"(,"clientInformation":)" + information + "}}";
}

TEST_F(OAuthClientSummary, TakesTheUsableClientOrNone)
{
    struct Row {
        char const* name;
        std::string settings;
        std::string expected;
    };
    std::string const not_json(OAUTH_SETTINGS_NOT_JSON);
    std::vector<Row> const rows = {
        { "scopes deduplicated in order, runs of white space",
            server_entry(R"("openid   profile \t openid")", R"({"client_id":" cid "})"),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["openid","profile"],"tokenEndpointAuthMethod":"none"})" },
        { "bad tokens dropped, the others kept", server_entry(R"("a\"b openid caf\u00e9 back\\slash x")", R"({"client_id":"c"})"),
            R"({"clientId":"c","hasClientSecret":false,"scopes":["openid","x"],"tokenEndpointAuthMethod":"none"})" },
        { "split at Unicode white space", server_entry(R"("a\u3000b\u0085c")", R"({"client_id":"c"})"),
            R"({"clientId":"c","hasClientSecret":false,"scopes":["a","b","c"],"tokenEndpointAuthMethod":"none"})" },
        { "secret present, no method", server_entry(R"("s")", R"({"client_id":"c","client_secret":"top-secret"})"),
            R"({"clientId":"c","hasClientSecret":true,"scopes":["s"],"tokenEndpointAuthMethod":"client_secret_post"})" },
        { "blank secret", server_entry(R"("s")", R"({"client_id":"c","client_secret":"  "})"),
            R"({"clientId":"c","hasClientSecret":false,"scopes":["s"],"tokenEndpointAuthMethod":"none"})" },
        { "accepted method kept",
            server_entry(R"("s")", R"({"client_id":"c","client_secret":"x","token_endpoint_auth_method":"client_secret_basic"})"),
            R"({"clientId":"c","hasClientSecret":true,"scopes":["s"],"tokenEndpointAuthMethod":"client_secret_basic"})" },
        { "none kept with a secret",
            server_entry(R"("s")", R"({"client_id":"c","client_secret":"x","token_endpoint_auth_method":"none"})"),
            R"({"clientId":"c","hasClientSecret":true,"scopes":["s"],"tokenEndpointAuthMethod":"none"})" },
        { "method in another case is not accepted",
            server_entry(R"("s")", R"({"client_id":"c","client_secret":"x","token_endpoint_auth_method":"Client_Secret_Basic"})"),
            R"({"clientId":"c","hasClientSecret":true,"scopes":["s"],"tokenEndpointAuthMethod":"client_secret_post"})" },
        { "method with spaces is not accepted",
            server_entry(R"("s")", R"({"client_id":"c","token_endpoint_auth_method":" client_secret_basic"})"),
            R"({"clientId":"c","hasClientSecret":false,"scopes":["s"],"tokenEndpointAuthMethod":"none"})" },
        { "method of another type", server_entry(R"("s")", R"({"client_id":"c","token_endpoint_auth_method":1})"),
            R"({"clientId":"c","hasClientSecret":false,"scopes":["s"],"tokenEndpointAuthMethod":"none"})" },
        { "top level array", "[1,2]", "none" },
        { "other server only", R"({"other":{}})", "none" },
        { "server member not an object", R"({"srv":"x"})", "none" },
        { "no accepted scope", server_entry(R"("\"q\" caf\u00e9")", R"({"client_id":"c"})"), "none" },
        { "blank scope", server_entry(R"("   ")", R"({"client_id":"c"})"), "none" },
        { "scope not a string", server_entry(R"(["openid"])", R"({"client_id":"c"})"), "none" },
        { "client information not an object", server_entry(R"("s")", R"("c")"), "none" },
        { "blank client id", server_entry(R"("s")", R"({"client_id":" "})"), "none" },
        { "client id not a string", server_entry(R"("s")", R"({"client_id":5})"), "none" },
        { "empty file", "", not_json },
        { "white space only", " \n", not_json },
        { "trailing text", R"({} x)", not_json },
        { "byte-order mark", "\xEF\xBB\xBF{}", not_json },
        { "white space around the document", " \n{}\n ", "none" },
        { "not UTF-8", "{\"srv\":\"\xFF\"}", std::string(OAUTH_SETTINGS_UNREADABLE) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_settings(row.settings);
        EXPECT_EQ(read(), row.expected);
    }
}

TEST_F(OAuthClientSummary, NeverCarriesTheSecret)
{
    write_settings(server_entry(R"("s")", R"({"client_id":"c","client_secret":"hunter2-secret"})"));
    std::string const summary = read();
    EXPECT_NE(summary.find("\"hasClientSecret\":true"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("hunter2"), std::string::npos) << summary;
}

TEST_F(OAuthClientSummary, ServerNamesMatchExactly)
{
    write_settings(server_entry(R"("s")", R"({"client_id":"c"})"));
    EXPECT_EQ(read("SRV"), "none");
    EXPECT_NE(read("srv"), "none");
}

TEST_F(OAuthClientSummary, AMissingFileIsNoneAndAFolderCannotBeRead)
{
    EXPECT_EQ(read(), "none");
    auto const missing_folder = read_pre_registered_oauth_client_summary(m_folder / "absent" / "mcp.json", "srv");
    ASSERT_TRUE(missing_folder.has_value());
    EXPECT_FALSE(missing_folder->has_value());

    fs::create_directory(m_folder / "mcp-oauth.json");
    EXPECT_EQ(read(), OAUTH_SETTINGS_UNREADABLE);
}

} // namespace
