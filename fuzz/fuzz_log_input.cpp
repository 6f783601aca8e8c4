// The entries of append_logs, from the page, taken the way the page sends them: inside a bridge message. What
// the bridge's argument check accepts, the body's reader must read too (else a checked call fails later with
// another text), and every entry read becomes exactly one JSON line that names its source and event, its data
// written byte for byte as the redacted copy's dump would write it.
#include "fuzz_check.h"

#include "core/bridge/argument_reader.h"
#include "core/bridge/command_table.h"
#include "logging/log_input.h"
#include "logging/log_levels.h"
#include "logging/log_serializer.h"
#include "logging/redact.h"
#include "shell/bridge_message.h"
#include "support/str_cat.h"
#include "support/utf8.h"

#include <cstdint>

namespace {

CommandSpec const& append_logs_spec()
{
    auto index = command_table::find("append_logs");
    FUZZ_CHECK(index.has_value());
    return command_table::all()[*index];
}

void check_line(logging::LogInput const& input)
{
    std::string out;
    auto const level = logging::normalize_level(input.level.value_or("info"));
    auto const instant = logging::LogInstant(std::chrono::seconds(1'700'000'000));
    auto const appended = logging::append_log_line(out, logging::view_of(input), level, instant, {});
    if (!appended)
        return;
    FUZZ_CHECK(out.ends_with('\n') && out.find('\n') == out.size() - 1);
    FUZZ_CHECK(utf8::is_valid(out));
    Json const line = Json::parse(out, nullptr, false);
    FUZZ_CHECK(line.is_object());
    FUZZ_CHECK(line.contains("source") && line.contains("event") && line.contains("level"));
    if (input.data) {
        // The data goes out through the direct writer: it must match the redacted copy's dump byte for byte.
        std::string direct;
        logging::append_redacted_json(direct, *input.data);
        FUZZ_CHECK(direct == logging::redact_value(*input.data).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const message = str_cat(R"({"token":"t","id":1,"cmd":"append_logs","payload":{"entries":)",
                                 fuzz_check::text_of(data, size), "}}");
    auto const call = shell::parse_bridge_message(message);
    if (!call)
        return 0;
    static SharedStates const STATES;
    bool const accepted = argument_reader::check_arguments(append_logs_spec(), call->payload, STATES).has_value();
    auto const& entries = call->payload.at("entries");
    if (!entries.is_array())
        return 0;
    for (auto const& entry : entries) {
        auto input = logging::read_log_input(entry);
        FUZZ_CHECK(input || !accepted);
        if (input)
            check_line(*input);
    }
    return 0;
}
