#include "logging/redact.h"

#include "logging/truncate.h"

#include <array>

namespace logging {

bool is_secret_key(std::string_view key)
{
    std::string lookup;
    lookup.reserve(key.size());
    for (char c : key) {
        if (c >= 'A' && c <= 'Z')
            lookup.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            lookup.push_back(c);
    }
    static constexpr std::array<std::string_view, 7> CONTAINED = {
        "apikey", "authorization", "password", "refreshtoken", "accesstoken", "cookie", "secret"};
    for (auto word : CONTAINED) {
        if (lookup.find(word) != std::string::npos)
            return true;
    }
    return std::string_view(lookup).ends_with("token");
}

static void redact_in_place(Json& value, std::size_t depth)
{
    if (value.is_string()) {
        value = truncate_string(value.get_ref<std::string const&>());
        return;
    }
    if (!value.is_array() && !value.is_object())
        return;
    if (depth >= MAX_REDACTION_DEPTH) {
        value = std::string(REDACTED);
        return;
    }
    if (value.is_array()) {
        for (auto& item : value)
            redact_in_place(item, depth + 1);
        return;
    }
    for (auto& member : value.items()) {
        if (is_secret_key(member.key()))
            member.value() = std::string(REDACTED);
        else
            redact_in_place(member.value(), depth + 1);
    }
}

Json redact_value(Json value)
{
    redact_in_place(value, 0);
    return value;
}

} // namespace logging
