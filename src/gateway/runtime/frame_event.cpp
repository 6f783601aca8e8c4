#include "gateway/runtime/frame_event.h"

#include "support/str_cat.h"

#include <string>

namespace gateway_runtime {

namespace {

// As the event writers write a value, with no ordered copy of it made first.
std::string dump_value(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_member_head(std::string& text, bool first, std::string const& key)
{
    if (!first)
        text += ',';
    text.append(dump_value(Json(key))).push_back(':');
}

} // namespace

FrameEvent frame_event_with_data(std::uint32_t pid, Json const& frame, ReadyJson const& data)
{
    std::string text = str_cat(R"({"pid":)", pid, R"(,"frame":{)");
    // NB: The data is nearly all of the event; the rest of the frame is a few routing members.
    text.reserve(text.size() + data.text().size() + 4096);
    std::size_t data_at = 0;
    bool first = true;
    for (auto const& [key, member] : frame.items()) {
        append_member_head(text, first, key);
        first = false;
        if (key != "payload") {
            text += dump_value(member);
            continue;
        }
        text += '{';
        bool first_in_payload = true;
        for (auto const& [payload_key, payload_member] : member.items()) {
            append_member_head(text, first_in_payload, payload_key);
            first_in_payload = false;
            if (payload_key == "data") {
                data_at = text.size();
                text.append(data.text());
            } else {
                text += dump_value(payload_member);
            }
        }
        text += '}';
    }
    text += "}}";
    ReadyJson payload(std::move(text));
    return FrameEvent{.payload = payload, .data = payload.part(data_at, data.text().size())};
}

} // namespace gateway_runtime
