// Checks the table the build generated from web/: what the generator wrote and what the handler serves from it.
#include "core/context/app_context.h"
#include "core/context/app_request.h"
#include "core/context/embedded_assets.h"
#include "core/context/nonce_placeholders.h"
#include "support/sha256.h"
#include "support/str_cat.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace app_context;

// Encodes three bytes at a time as four letters of six bits each. A 32-byte digest makes ten full
// groups and leaves two bytes, which become three letters and one '=', 44 characters in all.
std::string base64(sha256::Digest const& digest)
{
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t at = 0; at < digest.size(); at += 3) {
        std::size_t const count = std::min<std::size_t>(3, digest.size() - at);
        std::uint32_t group = std::uint32_t { digest[at] } << 16;
        if (count > 1)
            group |= std::uint32_t { digest[at + 1] } << 8;
        if (count > 2)
            group |= digest[at + 2];
        // A group of count bytes fills count + 1 letters and the rest is padding: one byte gives
        // two letters and "==". The shift runs 18, 12, 6, 0, from the highest six bits down.
        for (std::size_t i = 0; i < 4; ++i)
            text.push_back(i <= count ? ALPHABET[(group >> (18 - 6 * i)) & 63] : '=');
    }
    return text;
}

// Builds the quoted form in which a policy names a hash. It is computed here independently of the
// generator, so the tests below do not compare the generator's output with itself.
std::string hash_source_of(std::string_view text)
{
    sha256::Sha256 hasher;
    hasher.update(text);
    return "'sha256-" + base64(hasher.finish()) + "'";
}

class EmbeddedAssetsTest : public ::testing::Test {
protected:
    AppContext const m_context = *build_app_context(AssetProvider::embedded());
};

TEST_F(EmbeddedAssetsTest, EveryEntryDecodesAndIsFoundByItsKey)
{
    auto const assets = m_context.assets.list_assets();
    ASSERT_GE(assets.size(), 3u);
    std::size_t scripts = 0;
    for (auto const& entry : assets) {
        SCOPED_TRACE(entry.key);
        EXPECT_TRUE(entry.key.starts_with("/"));
        EXPECT_TRUE(m_context.assets.lookup_asset(entry.key));
        // The entry document is the one key with a fixed name. The others must lie in /assets/ and
        // carry an eight-character suffix before the extension, as in /assets/name-AbCd1234.js.
        if (entry.key != "/index.html") {
            EXPECT_TRUE(std::regex_match(
                std::string(entry.key), std::regex("/assets/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\\.[a-z0-9]+")));
        }
        scripts += entry.key.ends_with(".js") ? 1 : 0;
    }
    // The table holds one global hash for each .js entry, and none for style sheets or other
    // files.
    EXPECT_EQ(CSP_GLOBAL_HASHES.size(), scripts);
    EXPECT_TRUE(std::regex_match(std::string(FRONTEND_BUILD_NONCE), std::regex("[0-9]+-[0-9]+")));
}

TEST_F(EmbeddedAssetsTest, TheEntryDocumentWasMarkedAndHashedByTheBuild)
{
    // This lookup gives the stored page, in which the style placeholder is still present;
    // serve_app_request is what replaces it.
    auto const bytes = m_context.assets.lookup_asset("/index.html");
    ASSERT_TRUE(bytes);
    std::string const page(bytes->begin(), bytes->end());
    EXPECT_NE(page.find(str_cat("<style nonce=\"", STYLE_NONCE_PLACEHOLDER, "\">")), std::string::npos);
    // The inline script needs no nonce because its hash is among the page's sources, as checked
    // below.
    EXPECT_EQ(page.find(SCRIPT_NONCE_PLACEHOLDER), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(page.find("<title>Kelvo-Test</title>"), std::string::npos);

    // Searching for the tag without attributes finds the inline script and passes over the module
    // tag, which has a type and a src.
    std::size_t const script_start = page.find("<script>");
    ASSERT_NE(script_start, std::string::npos);
    std::size_t const content_start = script_start + 8;
    // A policy hash covers the exact text between the tags, white space included, so nothing may
    // be trimmed here. The 8 skipped above is the length of "<script>".
    std::string const bootstrap = page.substr(content_start, page.find("</script>", content_start) - content_start);
    auto const sources = m_context.assets.page_csp_sources("/index.html");
    // The page's sources are the global hashes plus one for its inline script, which comes last.
    ASSERT_EQ(sources.size(), CSP_GLOBAL_HASHES.size() + 1);
    EXPECT_EQ(sources.back().source, hash_source_of(bootstrap));
    // 8 characters of prefix with its quote, 44 of base64 and the closing quote make 53.
    EXPECT_EQ(sources.back().source.size(), 53u);

    // Every script of the interface (the entry module and the modules it imports) has its hash among the global
    // sources, the entry module's among them.
    std::set<std::string> scripts;
    for (auto const& entry : m_context.assets.list_assets()) {
        if (!entry.key.ends_with(".js"))
            continue;
        auto const script = m_context.assets.lookup_asset(entry.key);
        ASSERT_TRUE(script) << entry.key;
        scripts.insert(hash_source_of(std::string(script->begin(), script->end())));
    }
    std::set<std::string> hashes;
    for (auto const& hash : CSP_GLOBAL_HASHES)
        hashes.insert(std::string(hash.source));
    // Comparing whole sets catches both a script without a hash and a hash that no longer belongs
    // to any script.
    EXPECT_EQ(hashes, scripts);
    std::string_view const module_tag = "<script type=\"module\" src=\"./assets/";
    std::string const module = page.substr(page.find(module_tag) + module_tag.size());
    // The tag's src is relative to the page at the root, so "./assets/x.js" is stored under the
    // key "/assets/x.js".
    std::string const key = "/assets/" + module.substr(0, module.find('"'));
    auto const bundle = m_context.assets.lookup_asset(key);
    ASSERT_TRUE(bundle) << key;
    EXPECT_TRUE(hashes.contains(hash_source_of(std::string(bundle->begin(), bundle->end())))) << key;
}

// NB: A module that only an imported module names is fetched once that one has been read, a step after the rest,
// and the entry module runs only once it is there. So the entry document preloads every module the entry module
// reaches by static imports (the modules it imports at run time are not among them).
TEST_F(EmbeddedAssetsTest, TheEntryDocumentPreloadsEveryModuleOfTheFirstFrame)
{
    // A missing asset reads as empty text, which the checks below turn into a failure that names
    // the module.
    auto const text_of = [&](std::string const& key) {
        auto const bytes = m_context.assets.lookup_asset(key);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    std::string const page = text_of("/index.html");
    std::set<std::string> preloaded;
    // The capture is the bare file name, the same form that the entry and import patterns yield,
    // so the names can be compared directly.
    std::regex const preload("<link rel=\"modulepreload\" href=\"\\./assets/([^\"]+)\"");
    for (std::sregex_iterator at(page.begin(), page.end(), preload), end; at != end; ++at)
        preloaded.insert((*at)[1].str());
    std::smatch entry;
    ASSERT_TRUE(std::regex_search(page, entry, std::regex("<script type=\"module\" src=\"\\./assets/([^\"]+)\"")));

    // Matches an import statement at the start of a line, and [^;] keeps a match from running into
    // the next statement. A run-time import(...) has no space after the word and is not matched.
    std::regex const static_import("(?:^|\n)import [^;]*? from '\\./([^']+)';");
    std::set<std::string> reached;
    // Modules still to be read, starting with the entry module. That one is loaded by its own
    // script tag, so it is not put into reached here.
    std::vector<std::string> unread { entry[1].str() };
    while (!unread.empty()) {
        std::string const module = unread.back();
        unread.pop_back();
        std::string const script = text_of("/assets/" + module);
        ASSERT_FALSE(script.empty()) << module;
        for (std::sregex_iterator at(script.begin(), script.end(), static_import), end; at != end; ++at) {
            // insert reports true only for a name not seen before, so a module shared by several
            // others is read once and a cycle of imports still ends.
            if (reached.insert((*at)[1].str()).second)
                unread.push_back((*at)[1].str());
        }
    }
    // Guards the loop below, which would pass without checking anything if the pattern stopped
    // matching the built scripts.
    EXPECT_GE(reached.size(), 3u);
    for (auto const& module : reached)
        EXPECT_TRUE(preloaded.contains(module)) << module << " is imported for the first frame but not preloaded";
}

TEST_F(EmbeddedAssetsTest, ServesTheInterfaceAsTheWindowWouldLoadIt)
{
    AppResponse const page = serve_app_request(m_context, { .uri = "kelvo://localhost/" });
    ASSERT_EQ(page.status, 200);
    std::string const body(page.body.begin(), page.body.end());
    std::smatch match;
    // The pattern accepts digits only, so a placeholder left in the page would fail here. The
    // captured number must then appear as a nonce in the policy of the same response.
    ASSERT_TRUE(std::regex_search(body, match, std::regex("<style nonce=\"([0-9]+)\">")));
    std::string policy;
    for (auto const& [name, value] : page.headers) {
        // Without this header the policy stays empty and the search below fails.
        if (name == "Content-Security-Policy")
            policy = value;
    }
    EXPECT_NE(policy.find(str_cat("'nonce-", match[1].str(), "'")), std::string::npos);

    for (auto const& entry : m_context.assets.list_assets()) {
        SCOPED_TRACE(entry.key);
        // The query is not part of the key: "/index.html?v=1" has to serve the entry
        // "/index.html".
        AppResponse const response = serve_app_request(m_context, { .uri = str_cat("kelvo://localhost", entry.key, "?v=1") });
        EXPECT_EQ(response.status, 200);
        if (entry.key == "/index.html") {
            std::string const text(response.body.begin(), response.body.end());
            EXPECT_EQ(text.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);
        } else {
            // Only the entry document is rewritten on its way out; other assets are served byte
            // for byte.
            EXPECT_EQ(response.body, *m_context.assets.lookup_asset(entry.key));
        }
    }
}

TEST(AssetTableGenerator, FailsLoudlyWithoutAnEntryDocument)
{
    // mkdtemp writes the chosen name over the six X characters, so the string must be modifiable
    // and afterwards holds the real path.
    std::string folder = (std::filesystem::temp_directory_path() / "kelvo-dist-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // generator runs. With it the folder is not empty, and the missing index.html is the only
    // thing wrong.
    std::ofstream(folder + "/app.js") << "1;";
    auto const run = test_support::run_program(
        { test_support::build_path("tools/kelvo-asset-table"), "--dist", folder, "--output", folder + "/out.cpp" });
    // Has to be read before the folder is removed. The checks wait until after the removal, so a
    // failing one leaves nothing behind.
    bool const wrote_output = std::filesystem::exists(folder + "/out.cpp");
    std::filesystem::remove_all(folder);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("has no index.html"), std::string::npos) << run.err;
    EXPECT_FALSE(wrote_output);
}

} // namespace
