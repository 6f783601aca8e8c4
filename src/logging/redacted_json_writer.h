// Writes a log entry's `data` value as its record carries it, redacted and compact, straight from the events of
// the request text: byte for byte what append_redacted_json gives for the value the full reader would build
// (object keys in byte order, secret keys' values and containers past MAX_REDACTION_DEPTH as "[REDACTED]",
// strings bounded), without building that value. Lives on the reading thread; one writer serves a batch's
// entries in turn and keeps the room it has grown, so an entry after the first costs no allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

class RedactedJsonWriter {
public:
    // Each answers false where the full reader refuses the text: a key given twice in one object, at any depth.
    bool null();
    bool boolean(bool value);
    bool number_integer(std::int64_t value);
    bool number_unsigned(std::uint64_t value);
    bool number_float(double value);
    bool string(std::string_view value);
    bool start_object();
    bool key(std::string_view key);
    bool end_object();
    bool start_array();
    bool end_array();

    // Whether the value is whole, and then whether it is null (an absent data).
    bool done() const { return m_done; }
    bool is_null() const { return m_null; }
    std::string_view text() const { return m_text; }
    // Ready for the next value, keeping the room it has grown.
    void reset()
    {
        m_depth = 0;
        m_text.clear();
        m_done = false;
        m_null = false;
    }

private:
    // An object's member: its key and written value, both in the frame's text.
    struct Member {
        std::size_t key_at;
        std::size_t key_size;
        std::size_t value_at;
        std::size_t value_size;
    };
    struct Frame {
        bool object = false;
        bool hidden = false;      // written as "[REDACTED]", its content only read
        bool key_is_secret = false;
        std::string text = {};    // an array's written elements with their commas; an object's keys and values
        std::vector<Member> members = {};
        std::string key = {};     // the key whose value is due
    };

    Frame& top() { return m_frames[m_depth - 1]; }
    // Whether the value due now is written as "[REDACTED]" or inside such a value.
    bool value_hidden() const;
    bool value(std::string_view text);
    bool open(bool object);
    // The closed frame's value, written into m_scratch.
    std::string_view close_object(Frame& frame);

    std::vector<Frame> m_frames; // the first m_depth are open; those past it keep their room for the next value
    std::size_t m_depth = 0;
    std::string m_scratch;
    std::string m_text;
    bool m_done = false;
    bool m_null = false;
};

} // namespace logging
