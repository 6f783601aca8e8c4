// Builds a JSON value from the outside reader's streaming events, as the library's reader builds it (a repeated
// key keeps its last value), so a test or fuzz target can hold the streaming form to parse_outside.
#pragma once

#include "support/strict_json_stream.h"

#include <string>
#include <utility>
#include <vector>

namespace test_support {

class JsonStreamValueBuilder final : public strict_json::StreamHandler {
public:
    bool null() override { return put(Json()); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(std::int64_t value) override { return put(Json(value)); }
    bool number_unsigned(std::uint64_t value) override { return put(Json(value)); }
    bool number_float(double value) override { return put(Json(value)); }
    bool string(std::string_view value) override { return put(Json(std::string(value))); }
    bool start_object() override { return open(Json::object()); }
    bool key(std::string_view key) override
    {
        m_key = key;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array() override { return open(Json::array()); }
    bool end_array() override { return close(); }

    Json value;

private:
    Json* place()
    {
        if (m_open.empty())
            return &value;
        Json& container = *m_open.back();
        if (container.is_array()) {
            container.push_back(Json());
            return &container.back();
        }
        return &container[m_key];
    }
    bool put(Json item)
    {
        *place() = std::move(item);
        return true;
    }
    bool open(Json container)
    {
        Json* slot = place();
        *slot = std::move(container);
        m_open.push_back(slot);
        return true;
    }
    bool close()
    {
        m_open.pop_back();
        return true;
    }

    std::vector<Json*> m_open;
    std::string m_key;
};

} // namespace test_support
