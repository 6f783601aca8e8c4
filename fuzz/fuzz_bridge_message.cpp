// One message of the page's script bridge. A call is taken only from one JSON object without repeated keys,
// within the nesting limit, whose address and command are present; whatever is refused says why, and keeps the
// address parts that were readable so the page can still be answered.
#include "fuzz_check.h"

#include "shell/bridge_message.h"

#include <algorithm>
#include <cstdint>

namespace {

// The nesting depth, counted no further than just past the limit.
std::size_t depth_of(Json const& value, std::size_t level = 0)
{
    if (!value.is_structured() || level > shell::MAX_BRIDGE_MESSAGE_DEPTH)
        return 0;
    std::size_t deepest = 0;
    for (auto const& item : value)
        deepest = std::max(deepest, depth_of(item, level + 1));
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const parsed = shell::parse_bridge_message(text);
    Json const general = Json::parse(text, nullptr, false);
    if (!parsed) {
        auto const& error = parsed.error();
        FUZZ_CHECK(!error.message.empty());
        if (error.message.find("nested deeper") != std::string::npos)
            FUZZ_CHECK(!general.is_discarded() && depth_of(general) > shell::MAX_BRIDGE_MESSAGE_DEPTH);
        FUZZ_CHECK(!error.token || (general.is_object() && general.value("token", "") == *error.token));
        FUZZ_CHECK(!error.id || (general.is_object() && general.value("id", std::uint64_t(0)) == *error.id));
        return 0;
    }
    auto const& call = *parsed;
    FUZZ_CHECK(general.is_object());
    FUZZ_CHECK(depth_of(general) <= shell::MAX_BRIDGE_MESSAGE_DEPTH);
    FUZZ_CHECK(!call.token.empty() && general.at("token") == call.token);
    FUZZ_CHECK(call.id >= 1 && general.at("id") == call.id);
    FUZZ_CHECK(!call.command.empty() && general.at("cmd") == call.command);
    FUZZ_CHECK(!call.payload.is_null());
    FUZZ_CHECK(call.payload == general.value("payload", Json()) ||
               (general.value("payload", Json()).is_null() && call.payload == Json::object()));
    return 0;
}
