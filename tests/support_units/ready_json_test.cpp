/*
 * Checks how JSON values become ready texts and ordered values, and that large texts change hands
 * without being copied. Data pointers are compared as well as contents, since equal text alone
 * would not reveal a copy.
 */
#include "support/ready_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReadyJson, ReplacesInvalidTextAsTheAnswerWritersDoAndMovesTextsIntoOrderedValues)
{
    // The literal is split because \xFFb would be read as one longer hex escape.
    Json const broken = std::string("a\xFF" "b");
    EXPECT_EQ(ready_json::ready_json_of(broken).text(),
              OrderedJson(broken).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));

    Json frame{{"type", "result"}, {"payload", {{"ok", true}, {"data", {1, 2}}}}, {"big", std::string(4096, 'x')}};
    // At 4096 characters the text lies on the heap, where a move keeps its address; a short one
    // could sit inside the string object and move with it.
    auto const* big_text = frame["big"].get_ref<std::string const&>().data();
    OrderedJson ordered = ready_json::take_ordered(std::move(frame));
    EXPECT_EQ(ordered["big"].get_ref<std::string const&>().data(), big_text);
    EXPECT_EQ(ordered.dump(), R"({"big":")" + std::string(4096, 'x') + R"(","payload":{"data":[1,2],"ok":true},"type":"result"})");
}

// An answer made from the Gateway's data is the ready text itself (its bytes shared, not copied) or the value; a
// part of a ready text is that text's own bytes.
TEST(ReadyJson, AnAnswerOfReadyDataIsItsTextAndAnyOtherDataItsValue)
{
    ReadyJson const ready = ready_json::ready_json_of(Json{{"sessions", {1, 2}}});
    auto const text_answer = ready_json::take_answer(ReadyJson(ready));
    ASSERT_TRUE(std::holds_alternative<ReadyJson>(text_answer));
    EXPECT_EQ(std::get<ReadyJson>(text_answer).text(), R"({"sessions":[1,2]})");
    EXPECT_EQ(std::get<ReadyJson>(text_answer).text().data(), ready.text().data());

    // In {"sessions":[1,2]} the brace, the quoted key and the colon fill offsets 0 to 11, so the
    // array starts at 12 and is 5 bytes long.
    auto const part = ready.part(12, 5);
    EXPECT_EQ(part.text(), "[1,2]");
    EXPECT_EQ(part.text().data(), ready.text().data() + 12);

    auto const value_answer = ready_json::take_answer(Json{{"b", 1}, {"a", {true, nullptr}}});
    ASSERT_TRUE(std::holds_alternative<OrderedJson>(value_answer));
    EXPECT_EQ(std::get<OrderedJson>(value_answer).dump(), R"({"a":[true,null],"b":1})");
}

} // namespace
