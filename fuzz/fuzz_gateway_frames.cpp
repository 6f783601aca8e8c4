// The Gateway child's standard output, as the supervisor reads it: bytes through a real pipe in chunks of
// changing size into the line reader, then every line through the frame parser. The lines must be exactly the
// input's, the fast reader must never give a value the general parser would not, nesting stays within the limit,
// and a frame written back (by the frame writer) reads back to the same value.
#include "fuzz_check.h"

#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/frame_writer.h"
#include "gateway/runtime/line_reader.h"
#include "support/strict_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// More than the frame parser's limit on nesting, which the value of any accepted frame stays within.
constexpr std::size_t DEPTH_BOUND = 514;
// Room for a seed nested 100,000 levels deep; every chunk (at most a 24th of the input) still fits a pipe, so each
// is written at once.
constexpr std::size_t LARGEST_INPUT = 1 << 18;

// The nesting depth, counted no further than DEPTH_BOUND so that the count itself cannot overflow the stack.
std::size_t depth_of(Json const& value, std::size_t level = 0)
{
    if (!value.is_structured() || level >= DEPTH_BOUND)
        return 0;
    std::size_t deepest = 0;
    for (auto const& item : value)
        deepest = std::max(deepest, depth_of(item, level + 1));
    return deepest + 1;
}

// A double past the range of doubles reads as infinity, which JSON cannot write (it becomes null).
bool has_infinity(Json const& value)
{
    if (value.is_number_float())
        return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (auto const& item : value)
            if (has_infinity(item))
                return true;
    return false;
}

std::vector<std::string> expected_lines(std::string_view input)
{
    std::vector<std::string> lines;
    while (!input.empty()) {
        auto const feed = input.find('\n');
        std::string line(input.substr(0, feed));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    }
    return lines;
}

void take_lines(gateway_runtime::GatewayLineReader& reader, std::vector<std::string>& lines, bool& ended)
{
    while (!ended && reader.has_pending()) {
        auto read = reader.take_pending();
        FUZZ_CHECK(read.status == gateway_runtime::LineStatus::Line ||
                   read.status == gateway_runtime::LineStatus::End);
        if (read.status == gateway_runtime::LineStatus::End)
            ended = true;
        else
            lines.emplace_back(read.text); // a view: copied before the next read
    }
}

std::vector<std::string> read_through_pipe(std::string_view input, std::size_t chunk)
{
    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    gateway_runtime::GatewayLineReader reader{platform_process::PipeEnd(fds[0])};
    platform_process::PipeEnd writer(fds[1]);
    std::vector<std::string> lines;
    bool ended = false;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        auto const part = input.substr(at, chunk);
        auto written = platform_process::write_some(writer, part);
        FUZZ_CHECK(written && written->bytes == part.size());
        reader.fill();
        take_lines(reader, lines, ended);
    }
    writer.close();
    while (!ended) {
        reader.fill();
        take_lines(reader, lines, ended);
    }
    return lines;
}

void check_frame(std::string const& line)
{
    auto const general = strict_json::parse_outside(line);
    auto const fast = gateway_runtime::parse_frame_fast(line);
    if (fast) {
        FUZZ_CHECK(general);
        FUZZ_CHECK(*fast == *general);
        FUZZ_CHECK(fast->dump() == general->dump());
    }
    auto const parsed = gateway_runtime::parse_gateway_frame(line);
    FUZZ_CHECK(parsed.has_value() == general.has_value());
    if (!parsed)
        return;
    Json const& frame = *parsed;
    FUZZ_CHECK(depth_of(frame) < DEPTH_BOUND);
    auto const written = gateway_runtime::dump_gateway_frame(frame);
    FUZZ_CHECK(written == frame.dump());
    if (has_infinity(frame))
        return;
    FUZZ_CHECK(gateway_runtime::parse_gateway_frame(written) == frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1 || size > LARGEST_INPUT)
        return 0;
    // Every read of the reader makes room for a whole pipe's worth, so the number of chunks is bounded to keep
    // runs fast.
    std::size_t const chunk = std::max<std::size_t>(1 + data[0] % 97, size / 24);
    auto const input = fuzz_check::text_of(data + 1, size - 1);
    auto const lines = read_through_pipe(input, chunk);
    FUZZ_CHECK(lines == expected_lines(input));
    for (auto const& line : lines)
        check_frame(line);
    return 0;
}
