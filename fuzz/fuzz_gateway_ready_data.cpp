// A Gateway reply's data read straight into its text, as the stream loop reads a waited answer: against the same
// line read whole, the frame reader must give the same error or the same frame, and where it kept the data as
// text, that text must be exactly what the value read whole serialises to, for a reply that says ok. The first
// byte chooses whether the rest is the whole line or a reply's data, with its `ok` before or after the data, and
// whether the reader wants the data as text.
#include "fuzz_check.h"

#include "gateway/runtime/frame_parser.h"
#include "support/ready_json.h"

#include <cstdint>
#include <string>

namespace {

constexpr std::size_t LARGEST_INPUT = 1 << 18;

std::string line_of(std::uint8_t mode, std::string_view input)
{
    std::string const head = R"({"type":"result","commandId":"cmd_desktop_session_list_1","payload":{)";
    switch (mode % 3) {
    case 0:
        return std::string(input);
    case 1:
        return head + R"("ok":true,"data":)" + std::string(input) + "}}";
    default:
        return head + R"("data":)" + std::string(input) + R"(,"ok":true}})";
    }
}

// The data of the frame read whole, when the frame is a reply that says ok.
Json const* ok_data(Json const& frame)
{
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string() || !frame.contains("commandId") ||
        !frame["commandId"].is_string() || !frame.contains("payload") || !frame["payload"].is_object())
        return nullptr;
    auto const& payload = frame["payload"];
    if (!payload.contains("ok") || payload["ok"] != true || !payload.contains("data"))
        return nullptr;
    return &payload["data"];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1 || size > LARGEST_INPUT)
        return 0;
    std::uint8_t const mode = data[0];
    auto const line = line_of(mode, fuzz_check::text_of(data + 1, size - 1));
    bool const wanted = mode / 3 % 2 == 0;
    auto const ready = gateway_runtime::parse_gateway_frame(
        line, [wanted](gateway_runtime::ReplyHead const& head) { return wanted && head.type == "result"; });
    auto const whole = gateway_runtime::parse_gateway_frame(line);
    FUZZ_CHECK(ready.has_value() == whole.has_value());
    if (!ready) {
        FUZZ_CHECK(ready.error() == whole.error());
        return 0;
    }
    auto const* expected = ok_data(*whole);
    if (!ready->ready_data) {
        FUZZ_CHECK(ready->frame == *whole);
        return 0;
    }
    FUZZ_CHECK(wanted && expected && (*whole)["type"] == "result");
    FUZZ_CHECK(ready->ready_data->text() == expected->dump());
    // The frame holds null in the data's place, and is otherwise the frame read whole.
    FUZZ_CHECK(ready->frame["payload"]["data"].is_null());
    Json rest = ready->frame;
    rest["payload"]["data"] = *expected;
    FUZZ_CHECK(rest == *whole);
    return 0;
}
