// The `run_powershell` action (also answering `run_applescript`): refuses scripts holding a blocked fragment,
// wraps the script so PowerShell reports its outcome as one compact JSON object, runs it as an encoded command
// and answers the script's output. Only a run that could not start is tried again: a script that started may
// already have done what it does. Blocking for the whole run; the request thread.
#pragma once

#include "platform/powershell.h"
#include "support/json.h"

#include <chrono>
#include <string>
#include <string_view>

namespace cua_actions {

struct PowerShellTimings {
    platform_powershell::PowerShellLimits run = {};
    std::chrono::milliseconds retry_pause{200};
};

// The script inside the wrapper that turns its outcome into {"ok": ..., "output"/"error": ...}.
[[nodiscard]] std::string powershell_wrapper(std::string_view script);
// Base64 of the text as UTF-16LE code units, as -EncodedCommand takes it.
[[nodiscard]] std::string encode_powershell_command(std::string_view text);

// One run: {"ok": true, "data": {"output": ...}} or {"ok": false, "error": ..., "retryable": ...}.
[[nodiscard]] Json run_powershell_once(std::string_view encoded_command, PowerShellTimings const& timings = {});

// The action result: the successful run as it is, or {"error": ..., "ok": false}.
[[nodiscard]] Json handle_powershell(Json const& params, PowerShellTimings const& timings = {});

} // namespace cua_actions
