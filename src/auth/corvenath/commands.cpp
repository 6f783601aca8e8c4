#include "auth/corvenath/commands.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "auth/corvenath/command_arguments.h"
#include "auth/corvenath/current_user.h"
#include "auth/corvenath/feedback_api.h"
#include "auth/corvenath/session_api.h"

#include <array>

namespace auth_corvenath {

namespace {

CommandResult answer(AccountAnswer result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

CommandResult local_login_body(CommandContext& context)
{
    return answer(corvenath_local_login(base_of(context), context.get<std::string>("username"),
                                        context.get<std::string>("password"), execution_id_of(context)));
}

CommandResult desktop_exchange_body(CommandContext& context)
{
    return answer(exchange_corvenath_desktop_code(base_of(context), context.get<std::string>("code"),
                                                  context.get<std::string>("state"), context.get<std::string>("deviceId"),
                                                  execution_id_of(context)));
}

CommandResult company_session_body(CommandContext& context)
{
    return answer(corvenath_company_session_mutation(base_of(context), context.get<std::string>("token"),
                                                     context.get<std::string>("path"), context.take("body"),
                                                     execution_id_of(context)));
}

CommandResult logout_body(CommandContext& context)
{
    return answer(corvenath_logout(base_of(context), context.get<std::string>("token"),
                                   optional_text(context, "googleAccessToken"), execution_id_of(context)));
}

CommandResult update_profile_body(CommandContext& context)
{
    return answer(corvenath_update_user_profile(base_of(context), context.get<std::string>("token"),
                                                context.take("patch"), execution_id_of(context)));
}

CommandResult department_chains_body(CommandContext& context)
{
    return answer(corvenath_department_chains(base_of(context), context.get<std::string>("token"), execution_id_of(context)));
}

CommandResult current_user_body(CommandContext& context)
{
    return answer(corvenath_current_user(base_of(context), context.get<std::string>("token"), execution_id_of(context)));
}

CommandResult current_user_access_body(CommandContext& context)
{
    return answer(corvenath_current_user_access(base_of(context), context.get<std::string>("token"), execution_id_of(context)));
}

CommandResult feedback_upload_body(CommandContext& context)
{
    return answer(corvenath_feedback_upload_v2(FeedbackUpload{
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .name = context.get<std::string>("name"),
        .mime_type = optional_text(context, "mimeType"),
        .bytes = context.take("bytes").get<std::vector<std::uint8_t>>(),
        .is_public = context.get_optional<bool>("isPublic"),
        .headers = headers_of(context),
        .execution_id = execution_id_of(context),
    }));
}

CommandResult feedback_submit_body(CommandContext& context)
{
    std::optional<Json> file_ids;
    if (auto ids = context.take("attachmentFileIds"); ids.is_array())
        file_ids = std::move(ids);
    return answer(corvenath_feedback_submit_v2(FeedbackSubmission{
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .description = context.get<std::string>("description"),
        .attachment_file_ids = std::move(file_ids),
        .headers = headers_of(context),
        .execution_id = execution_id_of(context),
    }));
}

} // namespace

CommandBindings command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "corvenath_local_login", .body = local_login_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "exchange_corvenath_desktop_code", .body = desktop_exchange_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_company_session_mutation", .body = company_session_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_logout", .body = logout_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_update_user_profile", .body = update_profile_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_department_chains", .body = department_chains_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_current_user", .body = current_user_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_current_user_access", .body = current_user_access_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_feedback_upload_v2", .body = feedback_upload_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_feedback_submit_v2", .body = feedback_submit_body, .run_on = RunOn::BlockingPool},
    };
    return BINDINGS;
}

} // namespace auth_corvenath
