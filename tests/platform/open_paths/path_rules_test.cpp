// The pure rules of opening paths: what counts as a web address, the lexical normalisation with its errors, the
// adding rule of the choice list, the choices' JSON and the ids' base64url.
#include "platform/open_paths/commands.h"

#include <gtest/gtest.h>

namespace {

using namespace open_paths;

TEST(OpenPathRules, WebAddressesAndPathNormalisation)
{
    struct Row {
        std::string_view target;
        bool web;
    };
    // A web address needs a scheme that starts with a letter and goes on with letters, digits,
    // "+", "-" or ".", directly followed by "://". So "mailto:a@b" and "http:/x" fail on the
    // separator, "1http" and "ht_tp" on the scheme.
    for (Row row : { Row { "https://example.com/x", true }, { "kelvo+x-1.a://h", true }, { "mailto:a@b", false },
                     { "://x", false }, { "1http://x", false }, { "ht_tp://x", false }, { "/tmp/a:b//c", false },
                     { "http:/x", false } }) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(is_web_address(row.target), row.web);
    }

    struct Path {
        std::string_view input;
        std::string expected; // the path, or "!" and the error
    };
    std::string const relative = "!cannot open a relative path in the shell; expected an absolute path: ";
    // The rules work on the text alone. In "/home//a/./b/../c.txt" the empty part and "." vanish
    // and ".." takes "b" with it, while ".." at the root stays there. Windows forms do not begin
    // with "/" and so count as relative. An error quotes the trimmed input.
    Path const paths[] = {
        { "  /home/a/b.txt \n", "/home/a/b.txt" },
        { "/home//a/./b/../c.txt", "/home/a/c.txt" },
        { "/home/a/", "/home/a" },
        { "/../..", "/" },
        { "/", "/" },
        { "  ", "!path is required" },
        { "", "!path is required" },
        { "docs/b.txt", relative + "docs/b.txt" },
        { " ./a ", relative + "./a" },
        { "\\\\server\\share\\b.txt", relative + "\\\\server\\share\\b.txt" },
        { "C:\\a\\b.txt", relative + "C:\\a\\b.txt" },
    };
    for (auto const& row : paths) {
        SCOPED_TRACE(row.input);
        auto const normalised = normalize_shell_path(row.input);
        // Folds path and error into one string; a normalised path begins with "/", so the "!"
        // cannot be mistaken for one.
        EXPECT_EQ(normalised ? *normalised : "!" + normalised.error(), row.expected);
    }
}

TEST(OpenPathRules, TheAddingRuleKeepsIdsAndApplicationLabelsUnique)
{
    auto const app = [](std::string id, std::string label) {
        return OpenWithOption { .id = std::move(id), .label = std::move(label), .kind = "application", .is_default = false };
    };
    std::vector<OpenWithOption> list;
    push_open_with_option(list, app("a", "Editor"));
    push_open_with_option(list, app("  ", "Blank"));
    push_open_with_option(list, app("a", "Other label, same id"));
    push_open_with_option(list, app("b", "eDITOR"));
    push_open_with_option(list, app("c", "Viewer"));
    // Same label as "Viewer" but another kind, so it stays: labels have to be unique among
    // applications only, whereas ids are unique across all kinds.
    push_open_with_option(list, OpenWithOption { .id = "d", .label = "viewer", .kind = "folder", .is_default = false });
    push_open_with_option(list, reveal_option());
    push_open_with_option(list, reveal_option());
    std::vector<std::string> ids;
    for (auto const& option : list)
        ids.push_back(option.id);
    // Dropped were the blank id, the second "a", "b" because "eDITOR" equals "Editor" without
    // case, and the second reveal.
    EXPECT_EQ(ids, (std::vector<std::string> { "a", "c", "d", "reveal" }));
    EXPECT_EQ(reveal_option().to_json().dump(),
              R"({"id":"reveal","label":"Open in folder","kind":"folder","isDefault":false})");
}

TEST(OpenPathRules, Base64UrlWithoutPadding)
{
    struct Row {
        std::string_view bytes;
        std::string_view text;
    };
    // One, two and three bytes give two, three and four characters. The bytes fb ff use both
    // characters that differ from plain base64, "-" and "_".
    for (Row row : { Row { "", "" }, { "f", "Zg" }, { "fo", "Zm8" }, { "foo", "Zm9v" }, { "\xfb\xff", "-_8" },
                     { "kelvo-editor.desktop", "a2Vsdm8tZWRpdG9yLmRlc2t0b3A" } }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base64url_encode(row.bytes), row.text);
        auto const decoded = base64url_decode(row.text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, row.bytes);
    }
    // Refused in turn: padding, the plain alphabet's "+" and "/", a lone character that holds just
    // 6 bits, and a foreign character at the end. "Zh" fails because its 4 unused bits are not
    // zero, as they are in "Zg".
    for (std::string_view bad : { "Zg==", "+_8", "/w", "Z", "Zh", "Zm9v!" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64url_decode(bad));
    }
}

} // namespace
