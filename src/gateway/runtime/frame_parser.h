// Reading one Gateway stdout line as a JSON value, fast: frames can carry megabytes of text, and the general
// parser copies them a byte at a time. The fast reader accepts exactly standard JSON (RFC 8259, UTF-8 checked) and
// builds the same value; for anything it does not take (including every malformed line) the general parser
// decides, so errors keep its texts. Pure; any thread.
#pragma once

#include "support/json.h"
#include "support/ready_json.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// The routing members of a frame: its `type` and `commandId`.
struct ReplyHead {
    std::string_view type;
    std::string_view command_id;
};

// Whether the `payload.data` of a reply with this head, when its `payload.ok` is true, is wanted as the ready text
// its value would be serialised as (support/ready_json.h) rather than as a value: for a reply whose caller and page
// event only pass the data on.
using ReadyDataWanted = std::function<bool(ReplyHead const&)>;

// The value of `text`, or none when the fast reader does not take it (the caller then asks the outside reader).
[[nodiscard]] std::optional<Json> parse_frame_fast(std::string_view text);

// parse_frame_fast, else the outside JSON reader, whose explanation is the error.
[[nodiscard]] std::expected<Json, std::string> parse_gateway_frame(std::string_view text);

// A frame as read, and its `payload.data` apart when that was read straight into its ready text; the frame then
// holds null in the data's place.
struct ParsedFrame {
    Json frame;
    std::optional<ReadyJson> ready_data;
};

// The same, with `payload.data` read straight into its ready text when `ready_data` wants it for the frame as read
// in the end; otherwise the data is a value in the frame, as parse_gateway_frame gives it.
// NB: Asked when the reader reaches the data, so only of a frame whose `type` and `commandId` come before its
// payload, as the Gateway writes them; any other frame is read whole.
[[nodiscard]] std::expected<ParsedFrame, std::string> parse_gateway_frame(std::string_view text,
                                                                          ReadyDataWanted const& ready_data);

} // namespace gateway_runtime
