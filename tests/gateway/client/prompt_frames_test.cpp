/*
 * Covers the frames that answer a plan or a question and the one that switches planning. The
 * tables keep each builder call in a lambda, so that it runs inside the loop, under the trace of
 * its row name. The plan and question builders can refuse a request identifier and return an
 * expected; the planning builder returns its frame directly.
 */
#include "gateway/client/prompt_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using namespace gateway_client;
using std::nullopt;
using BuiltPromptFrame = std::expected<Json, std::string>;

TEST(PlanRespondFrame, Parameters)
{
    struct Row {
        char const* name;
        std::function<BuiltPromptFrame()> build;
        char const* params;
        char const* error;
    };
    // Each row sets either params or error and leaves the other null. The last row uses an
    // ideographic space, U+3000, so the blank check must cover Unicode white space as well as
    // ASCII.
    Row const rows[] = {
        { "plan entries trimmed and blanks dropped",
          [] {
              // Entries are trimmed one by one and blank ones dropped, which leaves ["step"] of
              // the three. The request identifier is trimmed here, unlike in the permission
              // frames.
              return build_plan_respond_frame(" r ", false, " edited ", std::vector<std::string> { " step ", "", "   " },
                                              "c");
          },
          R"({"approved":false,"editedPlan":"edited","requestId":"r","userPlan":["step"]})", nullptr },
        { "only blank plan entries", [] {
              // Once every entry is dropped the userPlan key goes too, so a list of blanks gives
              // the same params as no list at all.
              return build_plan_respond_frame("r", true, " ", std::vector<std::string> { " ", "" }, "c");
          },
          R"({"approved":true,"requestId":"r"})", nullptr },
        { "no plan list", [] { return build_plan_respond_frame("r", true, nullopt, nullopt, "c"); },
          R"({"approved":true,"requestId":"r"})", nullptr },
        { "missing request", [] { return build_plan_respond_frame(nullopt, true, nullopt, nullopt, "c"); }, nullptr,
          "plan.respond requestId must be a non-empty string" },
        { "blank request", [] { return build_plan_respond_frame("\u3000", true, nullopt, nullopt, "c"); }, nullptr,
          "plan.respond requestId must be a non-empty string" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        BuiltPromptFrame const built = row.build();
        if (row.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), row.error);
            continue;
        }
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), "plan.respond");
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
    }
}

TEST(PlanningSetFrame, WritesTheFlag)
{
    // The result is read without a success check because this builder has no error path. The flag
    // is written even when it is false.
    EXPECT_EQ(build_planning_set_frame(" s ", false, "c").at("payload").at("params").dump(),
              R"({"enabled":false,"sessionId":"s"})");
    EXPECT_EQ(build_planning_set_frame(nullopt, true, "c").at("payload").at("name"), "planning.set");
}

TEST(QuestionRespondFrame, Parameters)
{
    struct Row {
        char const* name;
        std::function<BuiltPromptFrame()> build;
        char const* params;
    };
    Row const rows[] = {
        { "everything",
          [] {
              // The answer text keeps its blanks while the three identifiers are trimmed. Of the
              // attachments, 7 is not an object and is dropped; the other has content, so it
              // becomes kind "text" with the trimmed name "x.txt" and the inline text "hi".
              return build_question_respond_frame(
                  " r ", " answer ", Json::parse(R"({"q1":"a"})"), Json::array({ "q1" }),
                  std::vector<Json> { Json(7), Json::parse(R"({"name":" x.txt ","content":" hi "})") },
                  Json::parse(R"({"q1":[0]})"), " s ", " t ", "c");
          },
          R"({"answerText":" answer ","answers":{"q1":"a"},"attachmentAnswers":{"q1":[0]},)"
          R"("attachments":[{"inlineText":{"text":"hi"},"kind":"text","name":"x.txt","source":"composer"}],)"
          R"("questions":["q1"],"requestId":"r","sessionId":"s","turnId":"t"})" },
        { "nulls and empties left out",
          [] {
              // Neither a string nor a null counts as an attachment, so the list ends up empty and
              // its key disappears. Null answers and an empty object of attachment answers are
              // left out in the same way, but answerText is written regardless.
              return build_question_respond_frame("r", "", Json(nullptr), nullopt, std::vector<Json> { Json("x"), Json(nullptr) },
                                                  Json::object(), " ", "", "c");
          },
          R"({"answerText":"","requestId":"r"})" },
        { "unnamed attachment named by its place in the list",
          [] {
              // Places are counted from one over the list as passed, dropped entries included. The
              // number 1 holds the first place and is dropped, so the empty object is named
              // "attachment-2" although it is the only one sent. Having no content, it gets kind
              // "file" and no inlineText.
              return build_question_respond_frame("r", "a", nullopt, nullopt,
                                                  std::vector<Json> { Json(1), Json::object() }, Json::array(),
                                                  nullopt, nullopt, "c");
          },
          R"({"answerText":"a","attachments":[{"kind":"file","name":"attachment-2","source":"composer"}],)"
          R"("requestId":"r"})" },
        { "attachment answers of other types dropped",
          [] {
              // A value that is neither an object nor an array is left out silently; it does not
              // turn the whole answer into an error.
              return build_question_respond_frame("r", "a", nullopt, nullopt, nullopt, Json("x"), nullopt, nullopt, "c");
          },
          R"({"answerText":"a","requestId":"r"})" },
        { "attachment answers as a non-empty array",
          [] {
              // A non-empty array passes through unchanged, whereas the empty array in the row for
              // unnamed attachments is left out.
              return build_question_respond_frame("r", "a", nullopt, nullopt, nullopt, Json::array({ 1 }), nullopt,
                                                  nullopt, "c");
          },
          R"({"answerText":"a","attachmentAnswers":[1],"requestId":"r"})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        BuiltPromptFrame const built = row.build();
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), "question.respond");
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
    }
    // An absent identifier and a blank one must give the same error, which holds only if trimming
    // comes before the check for emptiness.
    for (std::optional<std::string> const& request_id : { std::optional<std::string>(), std::optional<std::string>(" ") }) {
        BuiltPromptFrame const built =
            build_question_respond_frame(request_id, "a", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, "c");
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "question.respond requestId must be a non-empty string");
    }
}

} // namespace
