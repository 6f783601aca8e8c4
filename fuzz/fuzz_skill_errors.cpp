// Skill errors come from the Gateway's control replies: a capacity error text or JSON, and reference diagnostics.
// Whatever the text, the capacity rewriting gives the text back or a public error that is compact JSON naming an
// acceptable skill; a diagnostic that is published is recognised again as a reference error, and a text
// recognised as one is never longer than 8192 bytes.
#include "fuzz_check.h"

#include "support/strict_json.h"
#include "template_package_broker/skills/skill_capacity.h"
#include "template_package_broker/skills/skill_reference.h"

#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    // The first line, when there is one, is the skill's name.
    auto const line_end = text.find('\n');
    auto const name = line_end == std::string_view::npos ? std::string_view("Skill") : text.substr(0, line_end);
    auto const error = line_end == std::string_view::npos ? text : text.substr(line_end + 1);

    auto const rewritten = broker::skills::capacity::with_skill_name(std::string(error), name);
    if (rewritten != error) {
        auto const value = strict_json::parse(rewritten, 4);
        FUZZ_CHECK(value.has_value());
        FUZZ_CHECK((*value)["code"] == "agent-core.template_dependencies.skill_resources_invalid");
        FUZZ_CHECK((*value)["details"]["actual"].get<std::uint64_t>() > (*value)["details"]["limit"].get<std::uint64_t>());
        FUZZ_CHECK(value->dump() == rewritten);
        // A public form is not rewritten twice into something else.
        FUZZ_CHECK(broker::skills::capacity::with_skill_name(rewritten, (*value)["details"]["displayName"].get<std::string>())
            == rewritten);
    }

    if (broker::skills::skill_reference::is_reference_error(error))
        FUZZ_CHECK(error.size() <= 8'192);
    auto const details = strict_json::parse(error, 16);
    if (!details)
        return 0;
    auto const published
        = broker::skills::skill_reference::public_error("agent-core.template_dependencies.skill_resources_invalid", *details);
    if (published)
        FUZZ_CHECK(broker::skills::skill_reference::is_reference_error(*published));
    return 0;
}
