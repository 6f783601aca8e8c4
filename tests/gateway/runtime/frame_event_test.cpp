// The page event of a frame whose data travels as its ready text: written once, as the ordinary writer would
// write the event with the data in place, and the data a part of that one text.
#include "gateway/runtime/frame_event.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gateway_runtime::frame_event_with_data;

TEST(FrameEvent, WritesTheDataInItsPlaceAsTheOrdinaryWriterWouldAndSharesItsText)
{
    struct Row {
        char const* name;
        char const* frame; // null at payload.data
        char const* data;
    };
    Row const rows[] = {
        {"as the Gateway writes a reply", R"({"type":"result","commandId":"cmd_1","payload":{"ok":true,"data":null}})",
         R"({"b":[1,2.5,null],"a":"x"})"},
        {"members before and after, in the payload too",
         R"({"a":[[1],[2]],"commandId":"c","payload":{"a":{},"data":null,"ok":true,"z":"q"},"zz":{"k":"v"}})",
         R"("text with \"quotes\" and \u00e9")"},
        {"keys that need escapes", R"({"\"k\"":1,"payload":{"\n":2,"data":null}})", "[true,{}]"},
        {"the data alone", R"({"payload":{"data":null}})", "7"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json const frame = Json::parse(row.frame);
        Json const data = Json::parse(row.data);
        ReadyJson const ready = ready_json::ready_json_of(data);
        auto const event = frame_event_with_data(4242, frame, ready);
        Json with_data = frame;
        with_data["payload"]["data"] = data;
        OrderedJson const plain{{"pid", 4242}, {"frame", ready_json::take_ordered(Json(with_data))}};
        EXPECT_EQ(event.payload.text(), plain.dump());
        EXPECT_EQ(event.data.text(), ready.text());
        EXPECT_GE(event.data.text().data(), event.payload.text().data());
        EXPECT_LE(event.data.text().data() + event.data.text().size(),
                  event.payload.text().data() + event.payload.text().size());
    }
}

// Another member's text that is not valid UTF-8 is replaced, as the event writers replace it.
TEST(FrameEvent, ReplacesInvalidTextInTheOtherMembers)
{
    Json const frame{{"note", std::string("a\xFF" "b")}, {"payload", {{"data", nullptr}}}};
    auto const event = frame_event_with_data(1, frame, ready_json::ready_json_of(Json(1)));
    OrderedJson const plain{{"pid", 1}, {"frame", {{"note", std::string("a\xFF" "b")}, {"payload", {{"data", 1}}}}}};
    EXPECT_EQ(event.payload.text(), plain.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

} // namespace
