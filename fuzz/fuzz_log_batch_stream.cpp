// kelvo-invoke request lines through the streamed reader of append_logs and through the full reader it stands in
// for. The streaming form of the outside reader accepts exactly the texts parse_outside does, with the same value
// built from its events, and refuses the others with the same reason and message; a line the streamed reader takes, the full reader (strict request reading, argument check, the
// body's entry reader) takes too, giving the same entries, whose records are the same bytes.
#include "fuzz_check.h"

#include "app/bridge/argument_reader.h"
#include "app/bridge/command_table.h"
#include "app/bridge/streamed_request.h"
#include "logging/log_batch_stream.h"
#include "logging/log_input.h"
#include "shell/bridge_message.h"
#include "support/fixed_time_records.h"
#include "support/strict_json.h"
#include "support/json_stream_value_builder.h"
#include "support/strict_json_stream.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr auto const& COMMANDS = logging::STREAMED_COMMANDS;

std::optional<std::vector<logging::LogInput>> full_reading(std::string_view line)
{
    auto parsed = strict_json::parse(line, 512);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || (*parsed)["cmd"] != "append_logs")
        return std::nullopt;
    Json payload = parsed->value("args", Json::object());
    static SharedStates const STATES;
    auto const& spec = command_table::all()[*command_table::find("append_logs")];
    if (!argument_reader::check_arguments(spec, InvocationPayload(payload), STATES))
        return std::nullopt;
    std::vector<logging::LogInput> entries;
    for (auto const& item : payload["entries"]) {
        auto input = logging::read_log_input(item);
        FUZZ_CHECK(input.has_value()); // what the argument check accepts, the body reads
        entries.push_back(std::move(*input));
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const line = fuzz_check::text_of(data, size);

    test_support::JsonStreamValueBuilder built;
    auto const streamed_read = strict_json::parse_outside_stream(line, built);
    auto const whole_read = strict_json::parse_outside(line);
    FUZZ_CHECK(streamed_read.has_value() == whole_read.has_value());
    if (streamed_read) {
        FUZZ_CHECK(*streamed_read == strict_json::StreamEnd::Complete);
        FUZZ_CHECK(built.value == *whole_read);
        FUZZ_CHECK(built.value.dump() == whole_read->dump()); // numbers of the same type and bits
    } else {
        FUZZ_CHECK(streamed_read.error().reason == whole_read.error().reason);
        FUZZ_CHECK(streamed_read.error().message == whole_read.error().message);
    }

    // As a window bridge message: taken only with the call the bridge's own reader reads.
    std::string message(line);
    if (auto call = streamed_request::read_streamed_call(message, COMMANDS, streamed_request::RequestForm::Bridge)) {
        auto const full = shell::parse_bridge_message(line);
        FUZZ_CHECK(full.has_value());
        FUZZ_CHECK(call->token == full->token && call->id == full->id && call->command == full->command);
        auto const* batch = std::any_cast<std::shared_ptr<logging::StreamedLogBatch const>>(&call->arguments.value);
        FUZZ_CHECK(batch != nullptr);
        std::vector<logging::LogInput> entries;
        for (auto const& item : full->payload["entries"]) {
            auto input = logging::read_log_input(item);
            FUZZ_CHECK(input.has_value());
            entries.push_back(std::move(*input));
        }
        FUZZ_CHECK(test_support::fixed_time_records((*batch)->entries) == test_support::fixed_time_records(entries));
    } else {
        FUZZ_CHECK(message == line);
    }

    std::string kept(line);
    auto streamed = streamed_request::read_streamed_request(kept, COMMANDS);
    if (!streamed) {
        FUZZ_CHECK(kept == line); // handed back for the full reader
        return 0;
    }
    FUZZ_CHECK(streamed->command == "append_logs");
    auto const* prepared = std::get_if<PreparedArguments>(&streamed->payload);
    FUZZ_CHECK(prepared != nullptr);
    auto const* batch = std::any_cast<std::shared_ptr<logging::StreamedLogBatch const>>(&prepared->value);
    FUZZ_CHECK(batch != nullptr);
    auto const& entries = (*batch)->entries;
    auto const full = full_reading(line);
    FUZZ_CHECK(full.has_value());
    FUZZ_CHECK(entries.size() == full->size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        FUZZ_CHECK(entries[i].redacted_data.has_value() == (*full)[i].data.has_value());
    FUZZ_CHECK(test_support::fixed_time_records(entries) == test_support::fixed_time_records(*full));
    return 0;
}
