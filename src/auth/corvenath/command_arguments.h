// The arguments every service command reads the same way: the optional service base, the caller's execution id,
// the forwarded headers and optional texts. Any thread.
#pragma once

#include "core/bridge/command_context.h"
#include "auth/corvenath/forwarded_headers.h"

#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

[[nodiscard]] std::optional<std::string> optional_text(CommandContext const& context, std::string_view key);
// "corvenathAuthBase"
[[nodiscard]] std::optional<std::string> base_of(CommandContext const& context);
// "executionId"
[[nodiscard]] std::optional<std::string> execution_id_of(CommandContext const& context);
// "headers": an object of texts, or none when it is not an object.
[[nodiscard]] std::optional<ForwardedHeaders> headers_of(CommandContext const& context);

} // namespace auth_corvenath
