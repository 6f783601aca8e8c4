// The `gateway:frame` event of a reply whose data was read, or serialised, into its ready text: the payload
// {"pid": PID, "frame": FRAME} written once with that text in the data's place, and the data as a part of the
// same text, so the page's event and the waiting caller's answer hold one text between them. Pure; any thread.
#pragma once

#include "support/json.h"
#include "support/ready_json.h"

#include <cstdint>

namespace gateway_runtime {

struct FrameEvent {
    ReadyJson payload; // as {"pid": pid, "frame": frame} would be written, the data in its place
    ReadyJson data;    // the data's text within it
};

// `frame` holds null at `payload.data`, where `data` goes; it is written as a value of it would be (keys in its
// order, compact, invalid UTF-8 replaced).
[[nodiscard]] FrameEvent frame_event_with_data(std::uint32_t pid, Json const& frame, ReadyJson const& data);

} // namespace gateway_runtime
