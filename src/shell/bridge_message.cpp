#include "shell/bridge_message.h"

#include "support/base64.h"
#include "support/str_cat.h"

#include <set>
#include <vector>

namespace shell {

namespace {

struct StrictJson {
    Json value;
    bool too_deep = false;
};

} // namespace

// Parses one JSON text, refusing duplicate keys at any depth. Levels past the limit are not built; the value
// then keeps what is above them, so the call's address can still be read.
static std::optional<StrictJson> parse_bounded_strict_json(std::string_view text)
{
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    bool too_deep = false;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        bool const opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // NB: The depth of an opening event is the number of levels around it.
        if (too_deep || (opens && std::size_t(depth) >= MAX_BRIDGE_MESSAGE_DEPTH)) {
            too_deep = true;
            return !opens;
        }
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    Json value = Json::parse(text, watch, false);
    if (value.is_discarded() || duplicate)
        return std::nullopt;
    return StrictJson{.value = std::move(value), .too_deep = too_deep};
}

std::optional<Json> parse_strict_json(std::string_view text)
{
    auto parsed = parse_bounded_strict_json(text);
    if (!parsed || parsed->too_deep)
        return std::nullopt;
    return std::move(parsed->value);
}

static std::optional<std::string> text_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<std::string const&>().empty())
        return std::nullopt;
    return found->get<std::string>();
}

static std::optional<std::uint64_t> id_member(Json const& object)
{
    auto found = object.find("id");
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        auto id = found->get<std::uint64_t>();
        return id == 0 ? std::nullopt : std::optional(id);
    }
    return std::nullopt; // a negative number
}

std::expected<BridgeCall, BridgeMessageError> parse_bridge_message(std::string_view text)
{
    auto strict = parse_bounded_strict_json(text);
    if (!strict)
        return std::unexpected(BridgeMessageError { .message = "bridge message is not valid JSON" });
    Json* message = &strict->value;
    if (!message->is_object())
        return std::unexpected(BridgeMessageError { .message = "bridge message must be a JSON object" });

    BridgeMessageError error { .token = text_member(*message, "token"), .id = id_member(*message) };
    if (strict->too_deep) {
        error.message = str_cat("bridge message is nested deeper than ", MAX_BRIDGE_MESSAGE_DEPTH, " levels");
        return std::unexpected(std::move(error));
    }
    if (!error.token) {
        error.message = "bridge message needs a text \"token\"";
        return std::unexpected(std::move(error));
    }
    if (!error.id) {
        error.message = "bridge message needs a whole-number \"id\" from 1";
        return std::unexpected(std::move(error));
    }
    auto command = text_member(*message, "cmd");
    if (!command) {
        error.message = "bridge message needs a text \"cmd\"";
        return std::unexpected(std::move(error));
    }

    BridgeCall call { .token = std::move(*error.token), .id = *error.id, .command = std::move(*command) };
    if (auto payload = message->find("payload"); payload != message->end() && !payload->is_null())
        call.payload = std::move(*payload);
    return call;
}

std::string bytes_as_base64(OrderedJson const& binary)
{
    auto const& bytes = binary.get_binary();
    return base64::encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::string bridge_answer_text(CommandResult const& result)
{
    // The page turns "bytes" back into an ArrayBuffer.
    OrderedJson answer = !result              ? OrderedJson { { "error", result.error().value() } }
                         : result->is_binary() ? OrderedJson { { "bytes", bytes_as_base64(*result) } }
                                               : OrderedJson { { "ok", *result } };
    return answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace shell
