// One blocking fetch of the update metadata text: three GET attempts (500 ms, then 1000 ms apart), then a
// PowerShell download as the last resort. Only https and loopback http URLs are fetched. Blocks the calling
// thread for the attempts and waits; run it on a blocking worker. Any thread; nothing shared.
#pragma once

#include "updates/update_http.h"

#include <expected>
#include <string>
#include <string_view>

namespace updates {

[[nodiscard]] std::expected<std::string, std::string> fetch_remote_text(std::string_view url,
                                                                        UpdateTiming const& timing = {});

// The script that downloads `url` in PowerShell, with the URL quoted for a single-quoted string.
[[nodiscard]] std::string powershell_fetch_script(std::string_view url);

// Whether the URL is https, or http to a loopback host (localhost, 127.0.0.0/8, ::1).
[[nodiscard]] bool is_https_or_loopback_http(std::string_view url);

} // namespace updates
