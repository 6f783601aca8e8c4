/*
 * Each builder checks its required identifier first and returns that error unchanged, then
 * collects the params and hands them to the common command frame builder. Optional values are
 * added only when present, so the Gateway sees a missing key and not a null.
 */
#include "gateway/client/background_task_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

std::expected<Json, std::string> build_background_task_list_frame(std::optional<std::string_view> session_id,
                                                                  std::string_view command_id)
{
    auto checked_session_id = normalize_required_string("background_task.list sessionId", session_id);
    if (!checked_session_id)
        return std::unexpected(std::move(checked_session_id.error()));
    return build_gateway_command_frame("background_task.list", Json { { "sessionId", *checked_session_id } },
                                       std::nullopt, command_id);
}

// A `pid` cannot stand in for the task identifier here, unlike in the remove frame: without a
// valid `task_id` the call fails before `pid` is looked at.
std::expected<Json, std::string> build_background_task_stop_frame(std::optional<std::string_view> task_id,
                                                                  std::optional<std::string_view> session_id,
                                                                  std::optional<std::uint32_t> pid,
                                                                  std::string_view command_id)
{
    auto checked_task_id = normalize_required_string("background_task.stop taskId", task_id);
    if (!checked_task_id)
        return std::unexpected(std::move(checked_task_id.error()));
    Json params = Json::object();
    params["taskId"] = std::move(*checked_task_id);
    insert_optional_string(params, "sessionId", session_id);
    // Tests for presence, not value, so a `pid` of 0 is sent.
    if (pid)
        params["pid"] = *pid;
    return build_gateway_command_frame("background_task.stop", std::move(params), std::nullopt, command_id);
}

std::expected<Json, std::string> build_background_task_remove_frame(std::optional<std::string_view> task_id,
                                                                    std::optional<std::string_view> session_id,
                                                                    std::optional<std::uint32_t> pid,
                                                                    std::string_view command_id)
{
    // Checked before the task and the process, so a call that lacks all three reports the session.
    auto checked_session_id = normalize_required_string("background_task.remove sessionId", session_id);
    if (!checked_session_id)
        return std::unexpected(std::move(checked_session_id.error()));
    Json params = Json::object();
    params["sessionId"] = std::move(*checked_session_id);
    insert_optional_string(params, "taskId", task_id);
    if (pid)
        params["pid"] = *pid;
    // Looks at the collected params and not at the arguments, because insert_optional_string
    // leaves out a blank `task_id`. A blank `task_id` with `pid` 42 passes with `sessionId` and
    // `pid`; without the `pid` it is refused.
    if (!params.contains("taskId") && !params.contains("pid"))
        return std::unexpected(std::string("background_task.remove requires a taskId or pid"));
    return build_gateway_command_frame("background_task.remove", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
