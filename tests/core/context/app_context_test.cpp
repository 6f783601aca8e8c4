/*
 * Pins the contents of the context that build_app_context makes from the embedded assets: window,
 * configuration, package data, icon and global scripts. The fixture builds that context and its
 * tests only read it, comparing with literal values, so a change to the configuration has to be
 * repeated here. The version and dev server URL parsers are called directly, without a context, on
 * text they must accept and text they must refuse.
 */
#include "core/context/app_context.h"
#include "core/context/app_identity.h"
#include "core/context/content_security_policy.h"
#include "core/context/dev_server_url.h"
#include "core/context/global_api_scripts.h"
#include "core/context/semantic_version.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace app_context;

class AppContextTest : public ::testing::Test {
protected:
    // GoogleTest constructs the fixture anew for each test, so each one reads a context of its
    // own.
    AppContext const m_context = *build_app_context(AssetProvider::embedded());
};

TEST_F(AppContextTest, ConfiguresExactlyTheMainWindow)
{
    // Stops the test here on any other count, because front() on an empty list is undefined.
    ASSERT_EQ(m_context.config.app.windows.size(), 1u);
    WindowConfig const& window = m_context.config.app.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Kelvo-Enterprise");
    EXPECT_EQ(window.width, 1280);
    EXPECT_EQ(window.height, 900);
    EXPECT_EQ(window.min_width, 960);
    EXPECT_EQ(window.min_height, 640);
    // One member that counts as true is enough to fail the whole line, and the failure message
    // does not tell which one it was.
    EXPECT_FALSE(window.max_width || window.max_height || window.x || window.y);
    EXPECT_TRUE(window.create && window.visible && window.resizable && window.decorations);
    EXPECT_TRUE(window.maximizable && window.minimizable && window.closable && window.drag_drop_enabled);
    EXPECT_FALSE(window.center || window.fullscreen || window.always_on_top || window.skip_taskbar);
    EXPECT_FALSE(window.use_https_scheme || window.content_protected || window.transparent);
}

TEST_F(AppContextTest, IdentitySecurityAndPluginSettings)
{
    AppConfig const& config = m_context.config;
    EXPECT_EQ(config.product_name, "Kelvo-Enterprise");
    EXPECT_EQ(config.version, "3.14.0");
    EXPECT_EQ(config.identifier, IDENTIFIER);
    EXPECT_EQ(config.app.security.csp, std::string(CONTENT_SECURITY_POLICY));
    EXPECT_FALSE(config.app.security.dangerous_disable_asset_csp_modification);
    EXPECT_FALSE(config.app.security.freeze_prototype);
    EXPECT_FALSE(config.app.security.asset_protocol_enabled);
    EXPECT_TRUE(config.app.security.headers.empty());
    EXPECT_TRUE(config.app.with_global_script_api);
    EXPECT_EQ(config.plugins, Json::parse(R"({"fs":{"requireLiteralLeadingDot":false}})"));
    EXPECT_EQ(config.build.dev_url, (DevServerUrl { "http", "localhost", 1420, "/" }));
    EXPECT_EQ(config.build.frontend_dist, "../dist");
    EXPECT_EQ(config.bundle.icon,
        (std::vector<std::string> { "icons/enterprise-icon.png", "icons/enterprise-icon.icns", "icons/enterprise-icon.ico" }));
}

TEST_F(AppContextTest, PackageInformation)
{
    PackageInfo const& package = m_context.package;
    EXPECT_EQ(package.name, "Kelvo-Enterprise");
    // The two empty strings are the pre-release and build parts, so to_string adds neither a '-'
    // nor a '+' part after 3.14.0.
    EXPECT_EQ(package.version, (SemanticVersion { 3, 14, 0, "", "" }));
    EXPECT_EQ(to_string(package.version), "3.14.0");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "Kelvo Desktop \u2014 AI Chat & Code Assistant");
    // The size counts bytes, not characters: the text has 40 characters, and the dash takes three
    // bytes in UTF-8, which gives 42.
    EXPECT_EQ(package.description.size(), 42u);
    EXPECT_EQ(package.crate_name, "kelvo");
}

TEST_F(AppContextTest, DefaultWindowIconIs32By32Rgba)
{
    IconImage const& icon = m_context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 rows of 32 pixels with four bytes each make 4096. The indexing below relies on this size,
    // so a mismatch ends the test.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are stored row by row and alpha is the fourth byte of each. For (16, 16) the index is
    // (16 * 32 + 16) * 4 + 3 = 2115.
    auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // The letter is white on the blue square.
    std::size_t const letter = (16 * 32 + 11) * 4;
    // The letter's pixel is column 11 of row 16, which starts at byte 2092. Full red and green are
    // what tell white from blue.
    EXPECT_EQ(icon.rgba[letter], 255);
    EXPECT_EQ(icon.rgba[letter + 1], 255);
    // The constant data is shared, not copied per context.
    EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
}

TEST_F(AppContextTest, GlobalApiScriptsComeInTheirOrder)
{
    auto const scripts = m_context.global_api_scripts;
    ASSERT_EQ(scripts.size(), 6u);
    EXPECT_NE(scripts[0].find("Object.defineProperty(window, '__KELVO__'"), std::string_view::npos);
    std::vector<std::string_view> const properties { "'clipboardManager'", "'dialog'", "'fs'", "'globalShortcut'", "'shell'" };
    // Script 0 defines the root object, so property i belongs to script i + 1. The order matters
    // because the later scripts contain a guard that returns early when root is missing.
    for (std::size_t i = 0; i < properties.size(); ++i) {
        SCOPED_TRACE(properties[i]);
        EXPECT_NE(scripts[i + 1].find(std::string("Object.defineProperty(root, ") + std::string(properties[i])),
            std::string_view::npos);
        EXPECT_NE(scripts[i + 1].find("if (!root || !internals) return;"), std::string_view::npos);
    }
}

TEST(SemanticVersion, ParsesAndRefuses)
{
    EXPECT_EQ(parse_semantic_version("1.0.0-alpha.1+build.5"), (SemanticVersion { 1, 0, 0, "alpha.1", "build.5" }));
    EXPECT_EQ(to_string(*parse_semantic_version("1.0.0-rc.1+exp.sha.5114f85")), "1.0.0-rc.1+exp.sha.5114f85");
    // In order: nothing at all, too few and too many numbers, a leading zero, a letter for a
    // number, an empty pre-release, a numeric pre-release part with a leading zero, an empty build
    // part, an empty part between dots, and a number too large for 64 bits.
    for (std::string_view bad : { "", "3.14", "3.14.0.0", "03.14.0", "3.x.0", "3.14.0-", "3.14.0-01", "3.14.0+",
             "3.14.0-a..b", "99999999999999999999.0.0" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semantic_version(bad));
    }
}

TEST(DevServerUrl, ParsesAndRefuses)
{
    // A URL without a port yields no port rather than the scheme's default, and a missing path
    // becomes "/".
    EXPECT_EQ(parse_dev_server_url("https://127.0.0.1"), (DevServerUrl { "https", "127.0.0.1", std::nullopt, "/" }));
    EXPECT_EQ(parse_dev_server_url("http://localhost:1420/app/"), (DevServerUrl { "http", "localhost", 1420, "/app/" }));
    // In order: no scheme, a scheme other than http or https, an empty host, a port above 65535,
    // and a colon with no port after it.
    for (std::string_view bad : { "localhost:1420", "ftp://host/", "http://:1420/", "http://host:99999/", "http://host:/" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_dev_server_url(bad));
    }
}

} // namespace
