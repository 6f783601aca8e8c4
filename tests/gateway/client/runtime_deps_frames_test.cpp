/*
 * Pins the frames of the runtime dependency commands, first as one whole line of text and then by
 * name and params through expect_frames.
 */
#include "gateway/client/runtime_deps_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_runtime_deps_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::ok;

TEST(RuntimeDepsFrames, StatusIsWrittenAsOneCompactLine)
{
    // A command without inputs still carries "params":{}, so a reader can rely on the key being
    // there.
    EXPECT_EQ(build_runtime_deps_status_frame(COMMAND_ID).dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"runtime.deps.status","params":{},"protocolVersion":"1"},"protocolVersion":"1",)"
              R"("type":"command"})");
}

TEST(RuntimeDepsFrames, Frames)
{
    expect_frames({
        { "gc", [] { return ok(build_runtime_deps_gc_frame(COMMAND_ID)); }, "runtime.deps.gc", "{}" },
        { "status", [] { return ok(build_runtime_deps_status_frame(COMMAND_ID)); }, "runtime.deps.status", "{}" },
        { "own envelope",
          [] {
              // The empty array inside params must survive, which shows that the envelope builder
              // does not prune the values it is given.
              return ok(gateway_runtime_deps_client::build_gateway_command_frame(
                  "runtime.deps.other", Json::parse(R"({"a":[]})"), COMMAND_ID));
          },
          "runtime.deps.other", R"({"a":[]})" },
    });
}

} // namespace
