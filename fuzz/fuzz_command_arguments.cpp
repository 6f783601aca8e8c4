// A command name and its payload, as the page sends them, against the whole command table. The input is the
// name, a line feed, then the payload: JSON when it parses, else the raw bytes a shell may hand over. A name
// that is not in the table picks a command by its bytes, so every command's declarations get exercised.
// The reader answers exactly one of ok or an error that names the command and one of its declared keys, and
// answers the same again for the same call.
#include "fuzz_check.h"

#include "core/bridge/argument_reader.h"
#include "core/bridge/command_table.h"
#include "support/shared_states_test_access.h"
#include "support/str_cat.h"
#include "support/strict_json.h"

#include <cstdint>
#include <numeric>

namespace {

SharedStates const& dummy_states()
{
    static SharedStates const* const STATES = [] {
        auto* states = new SharedStates();
        for (auto type : {StateType::RendererFsAccess, StateType::GatewayRuntimeState,
                          StateType::ScreenshotCaptureManager, StateType::TemplatePackageBrokerState,
                          StateType::TemplateUploadCancellationRegistry,
                          StateType::KnowledgeUploadCancellationRegistry})
            SharedStatesTestAccess::fill_with_dummy(*states, type);
        return states;
    }();
    return *STATES;
}

CommandSpec const& command_named(std::string_view name)
{
    auto const commands = command_table::all();
    if (auto index = command_table::find(name))
        return commands[*index];
    auto const sum = std::accumulate(name.begin(), name.end(), std::size_t(0),
                                     [](std::size_t total, char c) { return total * 31 + static_cast<unsigned char>(c); });
    return commands[sum % commands.size()];
}

bool names_a_declared_key(CommandSpec const& spec, std::string_view error)
{
    for (auto const& arg : spec.args) {
        if (arg.source != ArgSource::Payload)
            continue;
        if (error.starts_with(str_cat("invalid args `", arg.key, "` for command `", spec.name, "`: ")))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const feed = text.find('\n');
    auto const& spec = command_named(text.substr(0, feed));
    auto const rest = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);

    auto parsed = strict_json::parse_outside(rest);
    InvocationPayload const payload = !parsed
        ? InvocationPayload(RawBytesPayload{.bytes = {rest.begin(), rest.end()}})
        : InvocationPayload(*parsed);

    auto const checked = argument_reader::check_arguments(spec, payload, dummy_states());
    auto const again = argument_reader::check_arguments(spec, payload, dummy_states());
    FUZZ_CHECK(checked.has_value() == again.has_value());
    if (!checked) {
        FUZZ_CHECK(checked.error() == again.error());
        FUZZ_CHECK(names_a_declared_key(spec, checked.error()));
        return 0;
    }
    // Members the command does not declare are ignored.
    if (parsed && parsed->is_object()) {
        (*parsed)["\x01undeclared"] = Json::array({nullptr});
        FUZZ_CHECK(argument_reader::check_arguments(spec, InvocationPayload(*parsed), dummy_states()));
    }
    return 0;
}
