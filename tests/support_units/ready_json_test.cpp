#include "support/ready_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A document written with its ready texts reads as the same document written the ordinary way, wherever the
// texts sit; pieces of the ready text come through as they are.
TEST(ReadyJson, WritesReadyTextsInPlaceAsTheOrdinaryWriterWouldWriteTheirValues)
{
    struct Row {
        char const* name;
        char const* inner;    // the value made ready
        char const* document; // "$" stands for where it sits
    };
    Row const rows[] = {
        {"alone", R"({"b":[1,2.5,null],"a":"x"})", R"("$")"},
        {"object member", R"("text with \"quotes\" and \u00e9")", R"({"pid":1,"frame":{"payload":{"data":"$","ok":true}}})"},
        {"array item", R"([true,{}])", R"([0,"$",{"k":"v"}])"},
        {"next to plain big values", R"({"z":{"y":[]}})", R"({"before":[[1],[2]],"at":"$","after":{"q":"r"}})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json const inner = Json::parse(row.inner);
        auto const substitute = [&](auto&& self, OrderedJson value, OrderedJson const& with) -> OrderedJson {
            if (value == "$")
                return with;
            if (!value.is_structured())
                return value;
            for (auto& item : value)
                item = self(self, item, with);
            return value;
        };
        OrderedJson const document = OrderedJson::parse(row.document);
        OrderedJson const plain = substitute(substitute, document, OrderedJson(inner));
        OrderedJson const ready = substitute(substitute, document, ready_json::take_ordered(ready_json::ready_json_of(inner)));
        EXPECT_EQ(ready_json::dump_json(ready), plain.dump());
        std::string pieces;
        ready_json::write_json(ready, [&](std::string_view piece) { pieces.append(piece); });
        EXPECT_EQ(pieces, plain.dump());
    }
}

TEST(ReadyJson, ReplacesInvalidTextAsTheAnswerWritersDoAndMovesTextsIntoOrderedValues)
{
    Json const broken = std::string("a\xFF" "b");
    auto const ready = ready_json::ready_json_of(broken);
    EXPECT_EQ(ready_json_text(ready).value_or(""),
              OrderedJson(broken).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));

    Json frame{{"type", "result"}, {"payload", {{"ok", true}, {"data", ready}}}, {"big", std::string(4096, 'x')}};
    auto const* big_text = frame["big"].get_ref<std::string const&>().data();
    auto const* ready_bytes = frame["payload"]["data"].get_binary().data();
    OrderedJson ordered = ready_json::take_ordered(std::move(frame));
    EXPECT_EQ(ordered["big"].get_ref<std::string const&>().data(), big_text);
    EXPECT_EQ(ordered["payload"]["data"].get_binary().data(), ready_bytes);
    Json back = ready_json::take_binary(ordered["payload"]["data"]);
    EXPECT_EQ(back.get_binary().data(), ready_bytes);
    EXPECT_EQ(ready_json_text(back), ready_json_text(ready));
}

// An answer made from the Gateway's data is the ready text itself (its bytes moved, not copied) or the value.
TEST(ReadyJson, AnAnswerOfReadyDataIsItsTextAndAnyOtherDataItsValue)
{
    Json ready = ready_json::ready_json_of(Json{{"sessions", {1, 2}}});
    auto const* bytes = ready.get_binary().data();
    auto const text_answer = ready_json::take_answer(std::move(ready));
    ASSERT_TRUE(std::holds_alternative<ReadyJson>(text_answer));
    EXPECT_EQ(std::get<ReadyJson>(text_answer).text(), R"({"sessions":[1,2]})");
    EXPECT_EQ(static_cast<void const*>(std::get<ReadyJson>(text_answer).text().data()), bytes);

    auto const value_answer = ready_json::take_answer(Json{{"b", 1}, {"a", Json::binary({1, 2})}});
    ASSERT_TRUE(std::holds_alternative<OrderedJson>(value_answer));
    EXPECT_EQ(std::get<OrderedJson>(value_answer).dump(), R"({"a":{"bytes":[1,2],"subtype":null},"b":1})");
}

} // namespace
