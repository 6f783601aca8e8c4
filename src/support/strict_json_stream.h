// The outside reader's streaming form: the same text rules as strict_json::parse_outside, but the value is handed
// to a reader event by event instead of being built, so a reader of bulk input (a batch of log entries) fills its
// own records in one pass over the text. Pure; any thread; a handler is used by one parse at a time.
#pragma once

#include "support/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace strict_json {

// The events of one JSON text, in order. Returning false stops the reading (the reader refuses what it saw).
// A string or key is handed over as a view that lasts only for the call: into the parsed text itself when the
// string has no escape (so a reader that keeps the text can keep the view), else into the reader's own buffer.
// Each event is taken by default, so a reader overrides only those it looks at.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;

    virtual bool null() { return true; }
    virtual bool boolean(bool) { return true; }
    virtual bool number_integer(std::int64_t) { return true; }
    virtual bool number_unsigned(std::uint64_t) { return true; }
    virtual bool number_float(double) { return true; }
    virtual bool string(std::string_view) { return true; }
    virtual bool start_object() { return true; }
    virtual bool key(std::string_view) { return true; }
    virtual bool end_object() { return true; }
    virtual bool start_array() { return true; }
    virtual bool end_array() { return true; }
};

enum class StreamEnd {
    Complete, // the text was one JSON value and the handler took every event
    Stopped,  // the handler refused an event; the rest of the text was not read
};

// Reads as parse_outside does: nested at most OUTSIDE_MAX_DEPTH levels, no NUL byte, nothing but white space after
// the value, a leading byte-order mark skipped. Keys given twice are passed on as they come; a handler that must
// refuse them (as the bridge's readers do) checks itself. The error carries the same reason and message as
// parse_outside's would, the events before it having been delivered.
[[nodiscard]] std::expected<StreamEnd, OutsideReadError> parse_outside_stream(std::string_view text,
                                                                              StreamHandler& handler);

} // namespace strict_json
