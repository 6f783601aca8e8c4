/*
 * Builds attachment.parse command frames from attachment JSON, an optional work folder, an
 * optional session and a command id, and checks the result against exact serialised text.
 * Comparing the dump means an unexpected extra member fails a test just as a missing one does. The
 * builder returns either a frame or an error text, so the tests check which of the two they hold
 * before reading it.
 */
#include "gateway/client/attachment_parse_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using gateway_client::build_attachment_parse_frame;
using std::nullopt;

// Nearly every input text is padded, so the one expected dump also pins the trimming. The blank
// userId disappears from attachmentProvider while companyId stays, and the token appears under
// context but not inside the attachment.
TEST(AttachmentParseFrame, GoldenFrameLiftsTheProviderIntoContext)
{
    Json const attachment = Json::parse(R"({"name":" notes.md ","content":" hello ","authApiBase":" https://api.example ",)"
                                        R"("authToken":" tok ","userId":" ","companyId":"co"})");
    auto const built = build_attachment_parse_frame(attachment, " /w ", " s ", "c4");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->dump(),
              R"json({"commandId":"c4","id":"frame_c4","payload":{"id":"c4","name":"attachment.parse","params":{)json"
              R"json("attachment":{"inlineText":{"text":"hello"},"kind":"text","name":"notes.md","source":"composer"},)json"
              R"json("context":{"attachmentProvider":{"authApiBase":"https://api.example","authToken":"tok",)json"
              R"json("companyId":"co"},"workDir":"/w"},"sessionId":"s"},"protocolVersion":"1"},"protocolVersion":"1",)json"
              R"json("type":"command"})json");
}

TEST(AttachmentParseFrame, Parameters)
{
    struct Row {
        char const* name;
        char const* attachment;
        // An absent value and a blank one must give the same frame: the first row passes nullopt,
        // the second two spaces, and neither expected text has a context.
        std::optional<std::string> work_dir;
        std::optional<std::string> session_id;
        char const* params;
    };
    Row const rows[] = {
        { "blank token: no provider and no context", R"({"authApiBase":"https://a","authToken":" "})", nullopt,
          nullopt, R"({"attachment":{"kind":"file","name":"attachment-1","source":"composer"}})" },
        { "blank folder and session left out", R"({"name":"a"})", "  ", " ",
          R"({"attachment":{"kind":"file","name":"a","source":"composer"}})" },
        { "non-string provider parts", R"({"authApiBase":"https://a","authToken":5,"userId":"u"})", "/w", nullopt,
          R"({"attachment":{"kind":"file","name":"attachment-1","source":"composer"},"context":{"workDir":"/w"}})" },
        { "provider with user only", R"({"authApiBase":"a","authToken":"t","userId":" u ","companyId":7})", nullopt,
          nullopt,
          R"({"attachment":{"kind":"file","name":"attachment-1","source":"composer"},)"
          R"("context":{"attachmentProvider":{"authApiBase":"a","authToken":"t","userId":"u"}}})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const built = build_attachment_parse_frame(Json::parse(row.attachment), row.work_dir, row.session_id, "c");
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
        EXPECT_FALSE(built->contains("traceId"));
    }
}

TEST(AttachmentParseFrame, RefusesAnAttachmentThatIsNotAnObject)
{
    // The array row holds a valid object, which shows that the builder does not unwrap a
    // one-element list.
    for (char const* value : { "\"file.txt\"", "null", "[{}]", "1" }) {
        SCOPED_TRACE(value);
        auto const built = build_attachment_parse_frame(Json::parse(value), "/w", "s", "c");
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "attachment.parse attachment is required");
    }
}

} // namespace
