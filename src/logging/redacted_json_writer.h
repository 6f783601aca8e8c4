// Writes a log entry's `data` value as its record carries it, redacted and compact, straight from the events of
// the request text: byte for byte what append_redacted_json gives for the value the full reader would build
// (object keys in byte order, secret keys' values and containers past MAX_REDACTION_DEPTH as "[REDACTED]",
// strings bounded), without building that value. Lives on the reading thread.
#pragma once

#include <cstdint>
#include <string>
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
    bool string(std::string const& value);
    bool start_object();
    bool key(std::string& key);
    bool end_object();
    bool start_array();
    bool end_array();

    // Whether the value is whole, and then whether it is null (an absent data).
    bool done() const { return m_done; }
    bool is_null() const { return m_null; }
    std::string take() { return std::move(m_text); }
    // Ready for the next value, keeping the room it has grown.
    void reset()
    {
        m_frames.clear();
        m_text.clear();
        m_done = false;
        m_null = false;
    }

private:
    struct Frame {
        bool object = false;
        bool hidden = false;      // written as "[REDACTED]", its content only read
        std::string items = {};   // an array's written elements, with their commas
        std::vector<std::pair<std::string, std::string>> members = {}; // an object's keys and written values
        std::string key = {};     // the key whose value is due
        bool key_is_secret = false;
    };

    // Whether the value due now is written as "[REDACTED]" or inside such a value.
    bool value_hidden() const;
    bool value(std::string text);
    bool open(bool object);

    std::vector<Frame> m_frames;
    std::string m_text;
    bool m_done = false;
    bool m_null = false;
};

} // namespace logging
