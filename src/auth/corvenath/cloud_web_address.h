// The cloud web application's base address and the member-centre address of the sign-in completion page.
// Pure; any thread.
#pragma once

#include "net/url.h"

#include <optional>
#include <string>
#include <string_view>

#ifndef KELVO_CLOUD_WEB_BASE
#define KELVO_CLOUD_WEB_BASE "https://cloud.kelvo.app"
#endif

namespace auth_corvenath {

// The base used when none is configured (a build setting; always https).
inline constexpr std::string_view DEFAULT_CLOUD_WEB_BASE = KELVO_CLOUD_WEB_BASE;

// Trimmed; blank or none gives the default base; a text that does not start with "http://" or "https://" (lower
// case, exactly) gets "https://" in front. Nothing else changes.
[[nodiscard]] std::string normalize_cloud_web_url(std::optional<std::string_view> address);

// The base's scheme, host and port with the path "/console" (backend not exactly "corvenath"),
// "/corvenath/account" (backend "corvenath" and a base path starting "/corvenath") or "/account"; no query or
// fragment.
[[nodiscard]] std::string member_center_url_for_login(net::Url const& base, std::string_view login_backend);

} // namespace auth_corvenath
