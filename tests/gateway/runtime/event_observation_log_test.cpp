// The information records written for the Gateway events worth keeping in the log.
#include "gateway/runtime/event_observation_log.h"

#include <gtest/gtest.h>

using namespace gateway_runtime;

// Feeds a table of JSON frames to observed_event_text with process id 7 and compares the whole
// returned line, so field order, spacing and dashes are all fixed. Each frame is parsed on its own
// and no state passes between rows. An empty expected text stands for an event that must give no
// record at all.
TEST(ObservedEventText, KnownEventsPrintTheirValuesAndDashesForTheRest)
{
    struct Row {
        char const* name;
        char const* frame;
        char const* text; // "" for no record
    };
    // The rows fix where traceId comes from: the frame's own wins, the payload's is used when the
    // frame has none, and a frame traceId of 5 gives a dash instead of falling back to t2. A value
    // of the wrong type also prints a dash, so "enabled":"yes" becomes enabled=-.
    Row const rows[] = {
        {"which result without data",
         R"({"type":"event","commandId":"cmd_1","payload":{"name":"mcp.which_result"}})",
         "Gateway runtime event observed name=mcp.which_result pid=7 commandId=cmd_1 traceId=- requestId=- command=- "
         "exists=- resolved=-"},
        {"oauth names the event first; frame traceId wins",
         R"({"type":"event","traceId":"t1","payload":{"name":"mcp.oauth.failed","traceId":"t2","data":{"name":"srv","ok":false,"cancelled":true,"error":"denied"}}})",
         "Gateway runtime event observed name=mcp.oauth.failed pid=7 commandId=- traceId=t1 server=srv ok=false "
         "cancelled=true error=denied"},
        {"a frame traceId that is not text prints a dash",
         R"({"type":"event","traceId":5,"payload":{"name":"planning.changed","traceId":"t2","data":{"sessionId":"s","enabled":"yes"}}})",
         "Gateway runtime event observed name=planning.changed pid=7 commandId=- traceId=- sessionId=s enabled=-"},
        {"compaction counters",
         R"({"type":"event","payload":{"name":"session.compacted","traceId":"t","data":{"sessionId":"s","ok":true,"beforeMessages":10,"afterMessages":2,"messagesSummarized":8,"tokensBefore":1.5,"tokensAfter":"x"}}})",
         "Gateway runtime event observed name=session.compacted pid=7 commandId=- traceId=t sessionId=s ok=true "
         "beforeMessages=10 afterMessages=2 messagesSummarized=8 tokensBefore=1.5 tokensAfter=- tokensFreed=-"},
        {"dry run counts bytes, not characters",
         R"({"type":"event","payload":{"name":"mcp.dry_run_result","data":{"requestId":"r","ok":true,"exitCode":0,"stdout":"é","stderr":3}}})",
         "Gateway runtime event observed name=mcp.dry_run_result pid=7 commandId=- traceId=- requestId=r ok=true "
         "exitCode=0 stdoutBytes=2 stderrBytes=- error=-"},
        {"counts of arrays",
         R"({"type":"event","payload":{"name":"mcp.stderr_result","data":{"name":"srv","requestId":"r","ok":true,"lines":["a","b"]}}})",
         "Gateway runtime event observed name=mcp.stderr_result pid=7 commandId=- traceId=- server=srv requestId=r "
         "ok=true lines=2"},
        {"an unlisted event", R"({"type":"event","payload":{"name":"message.delta","data":{}}})", ""},
        {"not an event", R"({"type":"result","payload":{"name":"mcp.which_result"}})", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = observed_event_text(7, Json::parse(row.frame));
        if (!*row.text) {
            // The text is read only when the expectation fails, which is when it holds a value.
            EXPECT_FALSE(text) << *text;
            continue;
        }
        // An ASSERT, because the next line dereferences the optional; a missing record ends the
        // test here and later rows do not run.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, row.text);
    }
}
