/*
 * Puts the update functions behind named commands: a body reads its optional arguments from the
 * CommandContext, calls one function of the namespace and turns the outcome into JSON or a command
 * failure. The bodies keep no state of their own; what outlives a call belongs to the functions
 * they call. command_bindings() is the only way in, pairing the command names with the bodies and
 * choosing the blocking pool for those that may wait.
 */
#include "updates/commands.h"

#include "updates/download_progress.h"
#include "updates/install_update.h"
#include "updates/metadata_locking.h"
#include "updates/prefetch.h"
#include "updates/update_check.h"

#include <array>

namespace updates {

namespace {

// The view borrows the string inside `value`, so the optional must outlive the call that receives
// it; that is why the bodies keep their arguments in named locals. A missing argument stays
// nullopt, while an empty string stays present as an empty view.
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

CommandResult consume_update_failure_notice_body(CommandContext&)
{
    auto notice = consume_update_failure_notice();
    if (!notice)
        return OrderedJson();
    return OrderedJson(*notice);
}

CommandResult install_update_and_restart_body(CommandContext& context)
{
    auto const artifact_path = context.get_optional<std::string>("artifactPath");
    auto done = install_update_and_restart(context.app(), update_argument(artifact_path));
    if (!done)
        return command_failure(std::move(done.error()));
    return OrderedJson();
}

CommandResult install_update_and_restart_async_body(CommandContext& context)
{
    // The optional string itself is passed here, not a view of it, so the argument does not point
    // into a local of this body.
    return OrderedJson(install_update_and_restart_async(context.app(), context.get_optional<std::string>("artifactPath")));
}

CommandResult restart_app_body(CommandContext& context)
{
    auto done = restart_app(context.app());
    if (!done)
        return command_failure(std::move(done.error()));
    return OrderedJson();
}

} // namespace

// The table has static storage, so it stays valid after the return. Its size is written out: a
// ninth entry without a larger number does not compile, and a number that is too large leaves
// blank bindings at the end. Entries without a third value take the default of CommandBinding.
CommandBindings command_bindings()
{
    // NB: The check may wait up to two minutes for its attempts; on the blocking pool the window stays live.
    // NB: The synchronous prefetch downloads the whole installer; it too waits on the blocking pool.
    // NB: The synchronous installation downloads and hashes the installer; it waits on the blocking pool too.
    static constexpr std::array<CommandBinding, 8> BINDINGS = {{
        {"check_for_update", check_for_update_body, RunOn::BlockingPool},
        {"get_update_download_progress", get_update_download_progress_body},
        {"prefetch_update_artifact", prefetch_update_artifact_body, RunOn::BlockingPool},
        {"prefetch_update_artifact_async", prefetch_update_artifact_async_body},
        {"consume_update_failure_notice", consume_update_failure_notice_body, RunOn::BlockingPool},
        {"install_update_and_restart", install_update_and_restart_body, RunOn::BlockingPool},
        {"install_update_and_restart_async", install_update_and_restart_async_body},
        {"restart_app", restart_app_body, RunOn::BlockingPool},
    }};
    return BINDINGS;
}

} // namespace updates
