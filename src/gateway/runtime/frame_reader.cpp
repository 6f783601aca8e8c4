/*
 * Turns one read line into a JSON value or an error text, with a separate text for each way the
 * read can fail. The waiting loop is built on the single read, so a malformed line ends it just as
 * a closed stream does.
 */
#include "gateway/runtime/frame_reader.h"

#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/stdin_writer.h"
#include "support/str_cat.h"

namespace gateway_runtime {

std::expected<Json, std::string> read_next_gateway_frame(GatewayLineReader& reader, std::chrono::milliseconds limit,
                                                         int stop_fd)
{
    auto read = reader.read_line(limit, stop_fd);
    switch (read.status) {
    case LineStatus::TimedOut:
        return std::unexpected(std::string("timed out waiting for Gateway frame"));
    case LineStatus::End:
        return std::unexpected(std::string("Gateway stdout closed before expected frame"));
    case LineStatus::Error:
        return std::unexpected(str_cat("failed reading Gateway stdout: ", read.text));
    case LineStatus::Stopped:
        return std::unexpected(std::string(SUPERVISOR_STOPPED));
    case LineStatus::Line:
        break;
    }
    auto frame = parse_gateway_frame(read.text);
    if (!frame)
        return std::unexpected(str_cat("Gateway stdout emitted invalid JSON frame: ", frame.error()));
    return frame;
}

std::expected<Json, std::string> read_until_gateway_frame(GatewayLineReader& reader, std::chrono::milliseconds limit,
                                                          std::function<bool(Json const&)> const& accept, int stop_fd)
{
    for (;;) {
        // Each pass starts with the full `limit` again: with 5 s and an unwanted frame every 4 s,
        // the loop goes on as long as such frames come.
        auto frame = read_next_gateway_frame(reader, limit, stop_fd);
        // The error test must come first, as `accept` can only be given a frame that was read.
        if (!frame || accept(*frame))
            return frame;
    }
}

} // namespace gateway_runtime
