#include "updates/commands.h"

#include "updates/download_progress.h"
#include "updates/prefetch.h"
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

CommandResult prefetch_update_artifact_body(CommandContext&)
{
    auto done = prefetch_update_artifact();
    if (!done)
        return command_failure(std::move(done.error()));
    return OrderedJson(); // the path is only logged
}

CommandResult prefetch_update_artifact_async_body(CommandContext&) { return OrderedJson(prefetch_update_artifact_async()); }

} // namespace

CommandBindings command_bindings()
{
    // NB: The check may wait up to two minutes for its attempts; on the blocking pool the window stays live.
    // NB: The synchronous prefetch downloads the whole installer; it too waits on the blocking pool.
    static constexpr std::array<CommandBinding, 4> BINDINGS = {{
        {"check_for_update", check_for_update_body, RunOn::BlockingPool},
        {"get_update_download_progress", get_update_download_progress_body},
        {"prefetch_update_artifact", prefetch_update_artifact_body, RunOn::BlockingPool},
        {"prefetch_update_artifact_async", prefetch_update_artifact_async_body},
    }};
    return BINDINGS;
}

} // namespace updates
