#include "gateway/runtime/handshake.h"

#include "gateway/client/command_frame.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/frame_reader.h"
#include "gateway/runtime/stdin_writer.h"
#include "support/str_cat.h"

#include <exception>

namespace gateway_runtime {

Json build_gateway_command_frame(std::string_view name, std::string_view command_id)
{
    return gateway_client::build_gateway_command_frame(name, Json::object(), std::nullopt, command_id);
}

static std::string write_failure_text(WriteFailure const& failure)
{
    return failure.kind == WriteFailure::Kind::Stopped ? std::string(SUPERVISOR_STOPPED) : failure.text;
}

std::expected<Json, std::string> request_handshake_command(GatewayLineReader& reader,
                                                           platform_process::PipeEnd const& stdin_pipe,
                                                           std::string_view name, std::string_view command_id,
                                                           std::chrono::milliseconds read_limit, int stop_fd)
{
    std::string text;
    try {
        text = build_gateway_command_frame(name, command_id).dump();
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (auto wrote = write_all(stdin_pipe, text, std::nullopt, stop_fd); !wrote)
        return std::unexpected(str_cat("gateway stdin write failed: ", write_failure_text(wrote.error())));
    if (auto wrote = write_all(stdin_pipe, "\n", std::nullopt, stop_fd); !wrote)
        return std::unexpected(str_cat("gateway stdin newline write failed: ", write_failure_text(wrote.error())));

    auto reply = read_until_gateway_frame(
        reader, read_limit,
        [&](Json const& frame) {
            auto type = frame_type(frame);
            return (type == "result" || type == "error") && string_member(&frame, "commandId") == command_id;
        },
        stop_fd);
    if (!reply)
        return std::unexpected(std::move(reply.error()));

    if (frame_type(*reply) == "error") {
        auto message = string_member(find_member(&*reply, "error"), "message").value_or("unknown error");
        return std::unexpected(str_cat("gateway handshake command ", name, " returned error: ", message));
    }
    auto const* payload = find_member(&*reply, "payload");
    if (!payload)
        return std::unexpected(str_cat("gateway result missing payload for ", name));
    auto const* ok = find_member(payload, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        auto const* data = find_member(payload, "data");
        return data ? *data : Json(nullptr);
    }
    auto message = string_member(find_member(payload, "error"), "message").value_or("unknown error");
    return std::unexpected(str_cat("gateway handshake command ", name, " failed: ", message));
}

} // namespace gateway_runtime
