/*
 * Runs the list, stop and remove builders for background tasks through one table and compares the
 * command name and parameters, or the error text, they return. The three differ in what they
 * demand: list and remove need a session, stop needs a task and drops a blank session, and remove
 * also needs either a task or a pid.
 */
#include "gateway/client/background_task_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace gateway_client;
using std::nullopt;
using BuiltTaskFrame = std::expected<Json, std::string>;

TEST(BackgroundTaskFrames, ParametersAndRefusals)
{
    struct Row {
        char const* name;
        // Wraps the call with its arguments, since the three builders take different ones; it runs
        // inside the loop, under the row's trace.
        std::function<BuiltTaskFrame()> build;
        char const* frame_name;
        char const* params;
        // Set in refusal rows only, where it chooses the branch of the loop; frame_name and params
        // are null in those rows and must not be read.
        char const* error;
    };
    // A pid of 0 counts as given: it is written to the parameters and is enough to remove by pid,
    // so presence has to be tested and not the value.
    Row const rows[] = {
        { "list", [] { return build_background_task_list_frame(" s ", "c"); }, "background_task.list",
          R"({"sessionId":"s"})", nullptr },
        { "list without session", [] { return build_background_task_list_frame(" ", "c"); }, nullptr, nullptr,
          "background_task.list sessionId must be a non-empty string" },
        { "stop", [] { return build_background_task_stop_frame(" t ", " s ", 0, "c"); }, "background_task.stop",
          R"({"pid":0,"sessionId":"s","taskId":"t"})", nullptr },
        { "stop with task only", [] { return build_background_task_stop_frame("t", " ", nullopt, "c"); },
          "background_task.stop", R"({"taskId":"t"})", nullptr },
        { "stop without task", [] { return build_background_task_stop_frame(nullopt, "s", 12, "c"); }, nullptr, nullptr,
          "background_task.stop taskId must be a non-empty string" },
        { "remove by pid 0", [] { return build_background_task_remove_frame(nullopt, " s ", 0, "c"); },
          "background_task.remove", R"({"pid":0,"sessionId":"s"})", nullptr },
        { "remove by task", [] { return build_background_task_remove_frame(" t ", "s", nullopt, "c"); },
          "background_task.remove", R"({"sessionId":"s","taskId":"t"})", nullptr },
        { "remove with blank task and no pid", [] { return build_background_task_remove_frame(" ", "s", nullopt, "c"); },
          nullptr, nullptr, "background_task.remove requires a taskId or pid" },
        { "remove without session fails first", [] { return build_background_task_remove_frame("t", " ", 5, "c"); },
          nullptr, nullptr, "background_task.remove sessionId must be a non-empty string" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        BuiltTaskFrame const built = row.build();
        if (row.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), row.error);
            continue;
        }
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), row.frame_name);
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
    }
}

} // namespace
