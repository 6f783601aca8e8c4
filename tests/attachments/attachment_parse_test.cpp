// The attachment parse request's own rules: the work folder, the waiting time, the error text of a reply, and a
// request whose frame cannot be queued or whose reply never comes.
#include "attachments/attachment_parse.h"

#include "core/command_state/pending_response_registries.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using attachments::ParserTimeout;
using namespace std::chrono_literals;

TEST(InferAttachmentParseWorkDir, TakesTheFolderOfAnAbsoluteLocalFile)
{
    struct Case {
        char const* name;
        Json attachment;
        std::optional<std::string> work_dir;
    };
    for (auto const& row : {
             Case{"local file", {{"localFile", {{"path", "/home/u/docs/report.pdf"}}}, {"path", "/other/x"}},
                  "/home/u/docs"},
             Case{"own path", {{"path", "  /srv/data/table.csv\t"}}, "/srv/data"},
             Case{"local path not text", {{"localFile", {{"path", 5}}}, {"path", "/srv/a.txt"}}, "/srv"},
             Case{"local file not an object", {{"localFile", "/a/b.txt"}, {"path", "/c/d.txt"}}, "/c"},
             Case{"file at the root", {{"path", "/notes.txt"}}, "/"},
             Case{"trailing slash and dots", {{"path", "/a/b/./c/"}}, "/a/b"},
             Case{"root", {{"path", "/"}}, std::nullopt},
             Case{"relative", {{"path", "docs/report.pdf"}}, std::nullopt},
             Case{"drive letter", {{"path", "C:\\docs\\report.pdf"}}, std::nullopt},
             Case{"no path", {{"name", "report.pdf"}}, std::nullopt},
             Case{"blank", {{"path", "   "}}, std::nullopt},
             Case{"not an object", Json::array({"/a/b"}), std::nullopt},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(attachments::infer_attachment_parse_work_dir(row.attachment), row.work_dir);
    }
}

TEST(AttachmentParserTimeout, APositiveWholeNumberOfMillisecondsElseFifteenMinutes)
{
    struct Case {
        std::optional<std::string_view> setting;
        std::uint64_t millis;
    };
    for (auto const& row : {
             Case{"1500", 1500},
             Case{" +2000 \t", 2000},
             Case{"007", 7},
             Case{"18446744073709551615", UINT64_MAX},
             Case{std::nullopt, 900'000},
             Case{"", 900'000},
             Case{"0", 900'000},
             Case{"-5", 900'000},
             Case{"12s", 900'000},
             Case{"++1", 900'000},
             Case{"1 5", 900'000},
             Case{"18446744073709551616", 900'000},
         }) {
        SCOPED_TRACE(std::string(row.setting.value_or("<unset>")));
        EXPECT_EQ(attachments::parse_attachment_parser_timeout(row.setting).count(), row.millis);
    }
}

TEST(AttachmentParseErrorMessage, ParseErrorThenErrorThenTheFixedText)
{
    struct Case {
        Json reply;
        std::string_view message;
    };
    for (auto const& row : {
             Case{{{"parseError", "bad pdf"}, {"error", "other"}}, "bad pdf"},
             Case{{{"parseError", ""}, {"error", "other"}}, ""},
             Case{{{"parseError", 3}, {"error", "other"}}, "other"},
             Case{{{"status", "READY"}}, "Gateway attachment.parse failed"},
             Case{Json("text"), "Gateway attachment.parse failed"},
         }) {
        SCOPED_TRACE(row.reply.dump());
        EXPECT_EQ(attachments::attachment_parse_error_message(row.reply), row.message);
    }
}

// Sets ATTACHMENT_PARSER_TIMEOUT_MS for one test.
class ParserTimeoutSetting {
public:
    explicit ParserTimeoutSetting(char const* value) { ::setenv(attachments::ATTACHMENT_PARSER_TIMEOUT_VARIABLE, value, 1); }
    ~ParserTimeoutSetting() { ::unsetenv(attachments::ATTACHMENT_PARSER_TIMEOUT_VARIABLE); }
    ParserTimeoutSetting(ParserTimeoutSetting const&) = delete;
    ParserTimeoutSetting& operator=(ParserTimeoutSetting const&) = delete;
};

TEST(ParseAttachmentForContext, FailuresBeforeTheWaitAnswerTheirOwnTexts)
{
    gateway_runtime::GatewayRuntimeState state;
    EXPECT_EQ(attachments::parse_attachment_for_context(state, Json("not an attachment"), std::nullopt),
              std::unexpected(std::string("attachment.parse attachment is required")));
    EXPECT_EQ(attachments::parse_attachment_for_context(state, Json{{"path", "/a/b.txt"}}, "s1"),
              std::unexpected(std::string(gateway_runtime::COMMAND_CHANNEL_NOT_READY)));
}

TEST(ParseAttachmentForContext, ATimedOutRequestLeavesNoEntryForALateReply)
{
    ParserTimeoutSetting const setting("50");
    EXPECT_EQ(attachments::effective_attachment_parser_timeout(), ParserTimeout(50));
    gateway_runtime::GatewayRuntimeState state;
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto commands = gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, wakeup);
    state.set_command_tx(commands.sender);

    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(attachments::parse_attachment_for_context(state, Json{{"path", "/a/b.txt"}}, std::nullopt),
              std::unexpected(std::string("timed out waiting for Gateway attachment.parse")));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);

    auto queued = commands.receiver.try_receive().item;
    ASSERT_TRUE(queued);
    auto const command_id = Json::parse(*queued).at("commandId").get<std::string>();
    EXPECT_TRUE(command_id.starts_with("cmd_desktop_attachment_parse_")) << command_id;
    EXPECT_FALSE(command_state::pending_attachment_parse_response_state().contains(command_id));
    command_state::resolve_pending_attachment_parse_response(command_id, Json{{"status", "ready"}}); // nobody
}

TEST(ParseAttachmentForContext, AWaitBeyondTheClockHasNoDeadlineAndAReadyReplyPassesUnchanged)
{
    ParserTimeoutSetting const setting("18446744073709551615");
    gateway_runtime::GatewayRuntimeState state;
    auto wakeup = std::make_shared<platform_process::Wakeup>();
    auto commands = gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, wakeup);
    state.set_command_tx(commands.sender);
    Json const reply = {{"status", "ready"}, {"text", "parsed"}, {"pages", {1, 2}}};

    // The test thread plays the Gateway: it answers the first frame it finds queued.
    std::thread gateway([&] {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto queued = commands.receiver.try_receive().item) {
                command_state::resolve_pending_attachment_parse_response(
                    Json::parse(*queued).at("commandId").get<std::string>(), reply);
                return;
            }
            std::this_thread::yield();
        }
        command_state::fail_all_pending_responses(); // never leave the waiter without an end
    });
    auto answer = attachments::parse_attachment_for_context(state, Json{{"path", "/a/b.txt"}}, std::nullopt);
    gateway.join();
    EXPECT_EQ(answer, reply);
}

} // namespace
