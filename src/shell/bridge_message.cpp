/*
 * Turns one call of the page from text into a BridgeCall, and a finished call's result back into
 * text. The address is read before the other members are judged, so a refusal of any JSON object
 * carries whatever was found of it. Answers take two ways out: a result that is already JSON text
 * is only wrapped, while a value is serialised here.
 */
#include "shell/bridge_message.h"

#include "support/base64.h"
#include "support/strict_json.h"
#include "support/str_cat.h"

namespace shell {

std::optional<Json> parse_strict_json(std::string_view text)
{
    auto parsed = strict_json::parse(text, MAX_BRIDGE_MESSAGE_DEPTH);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

static std::optional<std::string> text_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    // The type test has to come before get_ref, which throws when the value is not a string. An
    // empty text counts as missing.
    if (found == object.end() || !found->is_string() || found->get_ref<std::string const&>().empty())
        return std::nullopt;
    return found->get<std::string>();
}

static std::optional<std::uint64_t> id_member(Json const& object)
{
    auto found = object.find("id");
    // A number held as floating point is refused even when its value is whole: 7 gives 7, while
    // 7.0, 0 and -7 give nothing.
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
    // Levels past the bound are left out rather than failing the read, so the call's address can still be read.
    auto strict = strict_json::parse_shallow(text, MAX_BRIDGE_MESSAGE_DEPTH);
    if (!strict)
        return std::unexpected(BridgeMessageError { .message = "bridge message is not valid JSON" });
    Json* message = &strict->value;
    if (!message->is_object())
        return std::unexpected(BridgeMessageError { .message = "bridge message must be a JSON object" });

    BridgeMessageError error { .token = text_member(*message, "token"), .id = id_member(*message) };
    // Judged before the missing members: a tree with levels left out must not become a call with
    // an incomplete payload.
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

static std::string dump_answer(OrderedJson const& answer)
{
    // An indent of -1 writes everything on one line. Without the replace handler, dump throws on
    // invalid UTF-8.
    return answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string bridge_answer_text(CommandResult const& result)
{
    // The inner braces are a pair with a text key, which the JSON library reads as an object
    // member, not as an array.
    if (!result)
        return dump_answer(OrderedJson { { "error", result.error().value() } });
    struct Writer {
        std::string operator()(ReadyJson const& ready) const
        {
            auto const text = ready.text();
            std::string answer;
            // The wrapper adds seven characters, six in front and one behind, so one allocation is
            // enough: "12" becomes {"ok":12}, nine characters with ten reserved.
            answer.reserve(text.size() + 8);
            answer.append(R"({"ok":)").append(text).push_back('}');
            return answer;
        }
        std::string operator()(OrderedJson const& value) const
        {
            // The page turns "bytes" back into an ArrayBuffer.
            return dump_answer(value.is_binary() ? OrderedJson { { "bytes", bytes_as_base64(value) } }
                                                 : OrderedJson { { "ok", value } });
        }
    };
    return std::visit(Writer {}, *result);
}

} // namespace shell
