/*
 * Turns a page's start-up report into one log record. The command takes the phase and payload from
 * its context and passes them to record_renderer_startup, which cleans the phase, sets the ready
 * flag where it applies, and logs the phase with the redacted, shortened payload.
 */
#include "app/run/renderer_startup_diagnostic.h"

#include "app/run/renderer_ready.h"
#include "logging/log_writer.h"
#include "logging/redact.h"
#include "support/ascii.h"
#include "support/str_cat.h"

#include <algorithm>

namespace renderer_diagnostics {

static bool is_phase_character(char c)
{
    return ascii::is_alnum(c) || c == '.' || c == '_'
        || c == '-';
}

std::string sanitize_phase(std::string_view phase)
{
    std::string kept;
    for (char c : phase) {
        // The limit counts kept characters, not those read: 100 characters with 30 spaces among
        // them still yield all 70 others.
        if (kept.size() == MAX_PHASE_LENGTH)
            break;
        if (is_phase_character(c))
            kept.push_back(c);
    }
    return kept;
}

std::string payload_log_text(Json payload)
{
    // Redaction works on the values, so it comes before the text is made and cut. The replace
    // handler substitutes invalid UTF-8, where the default would throw.
    std::string text = logging::redact_value(std::move(payload)).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= MAX_PAYLOAD_TEXT_BYTES)
        return text;
    // If byte 8192 is the second of a three-byte character, the cut moves back to 8191 and the
    // whole character goes. The marker then adds 14 bytes.
    std::size_t cut = MAX_PAYLOAD_TEXT_BYTES;
    // Back up over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    text += "...[truncated]";
    return text;
}

void record_renderer_startup(std::string_view phase, Json payload)
{
    std::string sanitized = sanitize_phase(phase);
    if (sanitized.empty())
        return;
    // The cleaned phase is compared, so "renderer.ready!" counts as ready too.
    if (std::ranges::find(READY_PHASES, std::string_view(sanitized)) != READY_PHASES.end())
        set_renderer_ready();
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "webview.renderer_startup",
                            str_cat("phase=", sanitized, " payload=", payload_log_text(std::move(payload))));
}

static CommandResult renderer_startup_diagnostic(CommandContext& context)
{
    record_renderer_startup(context.get<std::string>("phase"), context.take("payload"));
    return Json();
}

static constexpr CommandBinding DIAGNOSTIC_BINDINGS[] = {
    { "renderer_startup_diagnostic", renderer_startup_diagnostic },
};

CommandBindings command_bindings()
{
    return DIAGNOSTIC_BINDINGS;
}

} // namespace renderer_diagnostics
