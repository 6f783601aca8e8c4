#include "cua_actions/powershell_action.h"

#include "cua_actions/actuator_result.h"
#include "cua_actions/powershell_guard.h"

#include "support/base64.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <thread>

namespace cua_actions {

namespace {

using platform_powershell::PowerShellFailure;
using platform_powershell::PowerShellFailureKind;

constexpr std::string_view FAILED = "PowerShell execution failed";
constexpr std::string_view POWERSHELL_CUT_MARK = " [cut after 16777216 bytes]";

Json single_run_failure(std::string error, bool retryable)
{
    return Json{{"error", std::move(error)}, {"ok", false}, {"retryable", retryable}};
}

// Only a start that failed is repeated; anything later means the script may have run.
Json failure_of(PowerShellFailure const& failure)
{
    auto const system_text = [&] { return system_error_text(failure.error_number); };
    switch (failure.kind) {
    case PowerShellFailureKind::SpawnFailed:
        return single_run_failure(str_cat("PowerShell spawn failed: ", system_text()), true);
    case PowerShellFailureKind::WaitFailed:
        return single_run_failure(str_cat("PowerShell wait failed: ", system_text()), false);
    case PowerShellFailureKind::TimedOut:
        return single_run_failure("PowerShell timed out after 30 seconds", false);
    case PowerShellFailureKind::CollectFailed:
        return single_run_failure(str_cat("PowerShell wait_with_output failed: ", system_text()), false);
    }
    std::unreachable();
}

std::string trimmed_text(std::string_view bytes) { return std::string(string_utils::trim_white_space(utf8::lossy(bytes))); }

Json outcome_of(platform_powershell::PowerShellOutput const& output)
{
    // A cut stream says so where its text is shown (a cut output is no whole JSON value either).
    auto const out_text = trimmed_text(output.out) + (output.out_cut ? std::string(POWERSHELL_CUT_MARK) : "");
    auto const err_text = trimmed_text(output.err) + (output.err_cut ? std::string(POWERSHELL_CUT_MARK) : "");
    auto parsed = strict_json::parse_outside(out_text);
    if (!parsed) {
        auto error = str_cat("PowerShell returned non-JSON output: ", out_text);
        if (!err_text.empty())
            error += str_cat("; stderr: ", err_text);
        return single_run_failure(std::move(error), false);
    }
    Json const& reported = *parsed;
    if (!reported.is_object())
        return single_run_failure(std::string(FAILED), false);
    if (reported.value("ok", Json()) == Json(true)) {
        auto const output_text = reported.find("output");
        bool const has_text = output_text != reported.end() && output_text->is_string();
        return action_success(Json{{"output", has_text ? *output_text : Json("")}});
    }
    auto const error = reported.find("error");
    bool const has_error = error != reported.end() && error->is_string();
    return single_run_failure(has_error ? error->get<std::string>() : std::string(FAILED), false);
}

void append_utf16le_unit(std::string& out, std::uint32_t unit)
{
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

} // namespace

std::string powershell_wrapper(std::string_view script)
{
    // NB: PowerShell cannot pipe a try statement, so the statement runs inside a script block whose output goes
    // through ConvertTo-Json; the lines in between are the wrapper proper, the script being its fourth.
    return str_cat("& {\n",
                   "$ErrorActionPreference = 'Stop'\n",
                   "try {\n",
                   "  $kelvoResult = & {\n",
                   script, "\n",
                   "  }\n",
                   "  [PSCustomObject]@{ ok = $true; output = [string]($kelvoResult | Out-String) }\n",
                   "} catch {\n",
                   "  [PSCustomObject]@{ ok = $false; error = $_.Exception.Message; category = "
                   "[string]$_.CategoryInfo.Category; reason = [string]$_.CategoryInfo.Reason }\n",
                   "}\n",
                   "} | ConvertTo-Json -Compress -Depth 6");
}

std::string encode_powershell_command(std::string_view text)
{
    std::string units;
    units.reserve(text.size() * 2);
    auto const valid = utf8::lossy(text);
    std::string_view rest = valid;
    while (!rest.empty()) {
        auto const length = utf8::measure_sequence(rest, 0).length;
        auto const lead = static_cast<unsigned char>(rest[0]);
        std::uint32_t code_point = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length; ++i)
            code_point = (code_point << 6) | (static_cast<unsigned char>(rest[i]) & 0x3F);
        rest.remove_prefix(length);
        if (code_point < 0x10000) {
            append_utf16le_unit(units, code_point);
            continue;
        }
        code_point -= 0x10000;
        append_utf16le_unit(units, 0xD800 + (code_point >> 10));
        append_utf16le_unit(units, 0xDC00 + (code_point & 0x3FF));
    }
    return base64::encode(units);
}

Json run_powershell_once(std::string_view encoded_command, PowerShellTimings const& timings)
{
    auto const output = platform_powershell::run_encoded_command(encoded_command, timings.run);
    if (!output)
        return failure_of(output.error());
    return outcome_of(*output);
}

Json handle_powershell(Json const& params, PowerShellTimings const& timings)
{
    auto const script = params.is_object() ? params.find("script") : params.end();
    if (script == params.end() || !script->is_string())
        return action_failure("Missing script");
    auto const& text = script->get_ref<std::string const&>();
    if (auto const fragment = blocked_powershell_fragment(text))
        return action_failure(str_cat("Blocked PowerShell operation: ", *fragment));

    auto const command = encode_powershell_command(powershell_wrapper(text));
    std::string last_error(FAILED);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto result = run_powershell_once(command, timings);
        if (result.value("ok", Json()) == Json(true))
            return result;
        bool const retryable = result.value("retryable", Json()) == Json(true);
        auto const error = result.find("error");
        last_error = error != result.end() && error->is_string() ? error->get<std::string>() : std::string(FAILED);
        if (attempt == 2 || !retryable)
            break;
        std::this_thread::sleep_for(timings.retry_pause);
    }
    return action_failure(last_error);
}

} // namespace cua_actions
