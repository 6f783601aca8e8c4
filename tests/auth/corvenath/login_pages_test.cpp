// The pages the browser sees, read back by an HTML parser (python3's html.parser through a small outline script):
// language, title, the fixed ids and classes, texts by kind and language, and no nesting fault.
#include "auth/corvenath/callback_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

using namespace auth_corvenath;
using nlohmann::json;

namespace {

json outline_of(std::string const& page)
{
    auto const path = ::testing::TempDir() + "login-page-" + std::to_string(::getpid()) + ".html";
    std::ofstream(path, std::ios::binary) << page;
    auto const command = std::string("python3 " KELVO_SOURCE_DIR "/tests/auth/corvenath/login_page_outline.py < ") + path;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char piece[4096];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, pipe)) > 0;)
            out.append(piece, got);
        EXPECT_EQ(::pclose(pipe), 0);
    }
    std::remove(path.c_str());
    return json::parse(out);
}

std::vector<json> elements_with_class(json const& outline, std::string const& wanted)
{
    std::vector<json> found;
    for (auto const& element : outline["elements"]) {
        auto classes = " " + element["attrs"].value("class", std::string()) + " ";
        if (classes.find(" " + wanted + " ") != std::string::npos)
            found.push_back(element);
    }
    return found;
}

struct PageCase {
    std::string name;
    LoginPageKind kind;
    std::string locale;
    bool button_asked;
    std::string lang, title, heading, subline, icon, button; // empty subline/button: none on the page
};

void PrintTo(PageCase const& row, std::ostream* out) { *out << row.name; }

class ResultPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ResultPage, Outline)
{
    auto const& c = GetParam();
    auto const page = render_login_callback_body(c.kind, c.locale, "https://m.test/account?a=1&b=\"<x>", c.button_asked);
    auto const outline = outline_of(page);
    EXPECT_EQ(outline["faults"], json::array());
    EXPECT_EQ(outline["doctype"], "DOCTYPE html");
    EXPECT_EQ(outline["lang"], c.lang);
    EXPECT_EQ(outline["title"], c.title);
    EXPECT_EQ(outline["metas"], json::parse(R"([{"charset":"utf-8"},{"name":"viewport","content":"width=device-width, initial-scale=1"}])"));

    auto const main = elements_with_class(outline, "page");
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0]["tag"], "main");
    auto const panel = elements_with_class(outline, "panel");
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel[0]["tag"], "section");
    EXPECT_EQ(panel[0]["attrs"]["aria-labelledby"], "login-status-title");

    auto const icons = elements_with_class(outline, c.icon);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0]["tag"], "svg");
    EXPECT_EQ(icons[0]["attrs"]["class"], "icon " + c.icon);
    EXPECT_EQ(icons[0]["attrs"]["viewbox"], "0 0 24 24");
    EXPECT_EQ(icons[0]["attrs"]["fill"], "none");
    EXPECT_EQ(icons[0]["attrs"]["aria-hidden"], "true");

    for (auto const& element : outline["elements"]) {
        if (element["tag"] == "h1") {
            EXPECT_EQ(element["attrs"]["id"], "login-status-title");
            EXPECT_EQ(element["text"], c.heading);
        }
    }
    auto const sublines = elements_with_class(outline, "subline");
    EXPECT_EQ(sublines.size(), c.subline.empty() ? 0u : 1u);
    if (!sublines.empty()) {
        EXPECT_EQ(sublines[0]["tag"], "p");
        EXPECT_EQ(sublines[0]["text"], c.subline);
    }
    auto const actions = elements_with_class(outline, "actions");
    auto const buttons = elements_with_class(outline, "button");
    EXPECT_EQ(actions.size(), c.button.empty() ? 0u : 1u);
    EXPECT_EQ(buttons.size(), c.button.empty() ? 0u : 1u);
    if (!buttons.empty()) {
        EXPECT_EQ(buttons[0]["tag"], "a");
        EXPECT_EQ(buttons[0]["text"], c.button);
        EXPECT_EQ(buttons[0]["attrs"]["href"], "https://m.test/account?a=1&b=\"<x>"); // escaped on the wire, intact here
        EXPECT_EQ(buttons[0]["attrs"]["target"], "_blank");
        EXPECT_EQ(buttons[0]["attrs"]["rel"], "noreferrer");
        EXPECT_EQ(page.find("\"<x>"), std::string::npos);
    }
    auto const countdown = elements_with_class(outline, "countdown");
    ASSERT_EQ(countdown.size(), 1u);
    EXPECT_EQ(countdown[0]["attrs"]["id"], "countdown");
    EXPECT_EQ(countdown[0]["text"], c.lang == "zh-CN" ? "页面将在 60 秒后关闭" : "This page will close in 60 seconds");
}

INSTANTIATE_TEST_SUITE_P(KindsAndLanguages, ResultPage, ::testing::Values(
    PageCase{"complete_en_with_button", LoginPageKind::Complete, "en", true, "en", "Sign-in complete", "Sign-in complete", "", "success", "Go to member center"},
    PageCase{"complete_upper_case_zh_with_button", LoginPageKind::Complete, "ZH", true, "zh-CN", "登录成功", "登录成功", "", "success", "前往会员中心"},
    PageCase{"complete_en_without_button", LoginPageKind::Complete, "en", false, "en", "Sign-in complete", "Sign-in complete", "", "success", ""},
    PageCase{"in_progress_zh_never_has_a_button", LoginPageKind::InProgress, "zh", true, "zh-CN", "正在完成登录", "正在完成登录", "请返回 Kelvo 查看登录结果", "processing", ""},
    PageCase{"in_progress_zh_cn_locale_is_english", LoginPageKind::InProgress, "zh-CN", false, "en", "Completing sign-in", "Completing sign-in", "Return to Kelvo to view the result", "processing", ""},
    PageCase{"failed_en", LoginPageKind::Failed, "en", true, "en", "Login Failed", "Sign-in failed", "", "failed", ""},
    PageCase{"failed_zh", LoginPageKind::Failed, "zh", true, "zh-CN", "登录失败", "登录失败", "", "failed", ""}),
    [](auto const& info) { return info.param.name; });

TEST(WaitingPage, Outline)
{
    auto const outline = outline_of(std::string(login_waiting_page()));
    EXPECT_EQ(outline["faults"], json::array());
    EXPECT_EQ(outline["lang"], "en");
    EXPECT_EQ(outline["title"], "Kelvo");
    auto const cards = elements_with_class(outline, "card");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["tag"], "section");
    auto const eyebrow = elements_with_class(outline, "eyebrow");
    ASSERT_EQ(eyebrow.size(), 1u);
    EXPECT_EQ(eyebrow[0]["text"], "Kelvo");
    EXPECT_EQ(elements_with_class(outline, "dot").size(), 1u);
    EXPECT_EQ(std::string(login_waiting_page()).find("<script"), std::string::npos);
    bool heading = false;
    for (auto const& element : outline["elements"]) {
        if (element["tag"] == "h1")
            heading = element["text"] == "Waiting for sign-in";
        if (element["tag"] == "p") {
            EXPECT_EQ(element["text"], "Authorization is still in progress. Please wait a moment...");
        }
    }
    EXPECT_TRUE(heading);
}

} // namespace
