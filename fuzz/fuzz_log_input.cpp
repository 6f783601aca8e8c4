// The entries of append_logs, from the page. What the bridge's argument check accepts, the body's reader must
// read too (else a checked call fails later with another text), and every entry read becomes exactly one JSON
// line that names its source and event.
#include "fuzz_check.h"

#include "app/bridge/argument_reader.h"
#include "app/bridge/command_table.h"
#include "logging/log_input.h"
#include "logging/log_levels.h"
#include "logging/log_serializer.h"
#include "support/unicode_trim.h"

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
    FUZZ_CHECK(string_utils::is_valid_utf8(out));
    Json const line = Json::parse(out, nullptr, false);
    FUZZ_CHECK(line.is_object());
    FUZZ_CHECK(line.contains("source") && line.contains("event") && line.contains("level"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Json entries = Json::parse(fuzz_check::text_of(data, size), nullptr, false);
    if (entries.is_discarded())
        return 0;
    static SharedStates const STATES;
    bool const accepted =
        argument_reader::check_arguments(append_logs_spec(), Json{{"entries", entries}}, STATES).has_value();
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
