/*
 * Builds the configuration frames by filling a parameter object and handing it to
 * build_gateway_command_frame. The two "config.set" forms share one command name and differ only
 * in their parameters: `key` and `value` for one setting, `config` for the whole object.
 */
#include "gateway/client/config_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

Json build_config_get_frame(std::string_view command_id)
{
    return build_gateway_command_frame("config.get", Json::object(), std::nullopt, command_id);
}

std::expected<Json, std::string> build_config_set_frame(std::optional<std::string_view> key, Json value,
                                                        std::optional<std::string> trace_id,
                                                        std::string_view command_id)
{
    // A missing or blank key ends the call here with its error text, before any parameters are
    // built.
    auto checked_key = normalize_required_string("config.set key", key);
    if (!checked_key)
        return std::unexpected(std::move(checked_key.error()));
    Json params = Json::object();
    params["key"] = std::move(*checked_key);
    params["value"] = std::move(value);
    return build_gateway_command_frame("config.set", std::move(params), std::move(trace_id), command_id);
}

Json build_config_set_snapshot_frame(Json config, std::optional<std::string> trace_id, std::string_view command_id)
{
    Json params = Json::object();
    params["config"] = std::move(config);
    return build_gateway_command_frame("config.set", std::move(params), std::move(trace_id), command_id);
}

} // namespace gateway_client
