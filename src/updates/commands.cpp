#include "updates/commands.h"

#include "updates/download_progress.h"
#include "updates/update_check.h"

#include <array>

namespace updates {

namespace {

std::optional<std::string_view> update_argument(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    return std::string_view(*value);
}

CommandResult check_for_update_body(CommandContext& context)
{
    auto const base_url = context.get_optional<std::string>("baseUrl");
    auto const flavor = context.get_optional<std::string>("flavor");
    auto const auth_token = context.get_optional<std::string>("authToken");
    auto const current_version = context.get_optional<std::string>("currentVersion");
    auto payload = check_for_update(update_argument(base_url), update_argument(flavor), update_argument(auth_token),
                                    update_argument(current_version));
    if (!payload)
        return command_failure(std::move(payload.error()));
    return to_json(*payload);
}

CommandResult get_update_download_progress_body(CommandContext&) { return to_json(get_update_download_progress()); }

} // namespace

CommandBindings command_bindings()
{
    // NB: The check may wait up to two minutes for its attempts; on the blocking pool the window stays live.
    static constexpr std::array<CommandBinding, 2> BINDINGS = {{
        {"check_for_update", check_for_update_body, RunOn::BlockingPool},
        {"get_update_download_progress", get_update_download_progress_body},
    }};
    return BINDINGS;
}

} // namespace updates
