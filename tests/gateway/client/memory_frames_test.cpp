/*
 * Pins the JSON that the memory and profile frame builders produce. One test compares a whole
 * dumped frame, envelope included, so the tables can hand expect_frames a frame name and the
 * dumped params, with each builder wrapped in a lambda through ok. Apart from the memory kind,
 * optional texts are trimmed and left out when blank, while required texts go out exactly as
 * passed. The last two tests reach the shared pieces directly: the envelope builder and the rule
 * for optional texts.
 */
#include "gateway/client/memory_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_memory_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::ok;
using std::nullopt;

TEST(MemoryFrames, WriteIsWrittenAsOneCompactLineWithSortedKeys)
{
    // The absent kind falls back to "note" and " about " is trimmed to "about". The command
    // identifier appears three times: as commandId, as the payload id, and behind the prefix
    // frame_ as the frame id. Comparing the dump instead of a parsed value also pins the key order
    // and the absence of white space.
    Json const frame = build_memory_write_frame("Name", "Body", nullopt, " about ", COMMAND_ID);
    EXPECT_EQ(frame.dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"memory.write","params":{"body":"Body","description":"about","name":"Name","type":"note"},)"
              R"("protocolVersion":"1"},"protocolVersion":"1","type":"command"})");
}

TEST(MemoryFrames, MemoryFrames)
{
    // Only an absent kind becomes "note", so " fact " is sent with its blanks, whereas a
    // description of three blanks drops its key. Proposal edits follow the description's rule, and
    // line breaks count as blanks: "\nText\n" is sent as "Text".
    expect_frames({
        { "list", [] { return ok(build_memory_list_frame(COMMAND_ID)); }, "memory.list", "{}" },
        { "write: empty kind written as given, blank description left out",
          [] { return ok(build_memory_write_frame("", "", "", "   ", COMMAND_ID)); }, "memory.write",
          R"({"body":"","name":"","type":""})" },
        { "write: padded kind and texts written with their blanks",
          [] { return ok(build_memory_write_frame(" n ", " b ", " fact ", nullopt, COMMAND_ID)); }, "memory.write",
          R"({"body":" b ","name":" n ","type":" fact "})" },
        { "delete", [] { return ok(build_memory_delete_frame(" slug ", COMMAND_ID)); }, "memory.delete",
          R"({"slug":" slug "})" },
        { "search: empty query sent", [] { return ok(build_memory_search_frame("", COMMAND_ID)); }, "memory.search",
          R"({"query":""})" },
        { "roll-up now: date trimmed", [] { return ok(build_rollup_run_now_frame(" 2024-05-01 ", COMMAND_ID)); },
          "memory.rollup.run_now", R"({"date":"2024-05-01"})" },
        { "roll-up now: blank date", [] { return ok(build_rollup_run_now_frame(" ", COMMAND_ID)); },
          "memory.rollup.run_now", "{}" },
        { "roll-up now: no date", [] { return ok(build_rollup_run_now_frame(nullopt, COMMAND_ID)); },
          "memory.rollup.run_now", "{}" },
        { "proposals list", [] { return ok(build_rollup_proposals_list_frame(COMMAND_ID)); },
          "memory.rollup_proposals.list", "{}" },
        { "apply: only the identifier",
          [] { return ok(build_rollup_proposal_apply_frame(" p1 ", nullopt, "", COMMAND_ID)); },
          "memory.rollup_proposal.apply", R"({"id":" p1 "})" },
        { "apply: padded edits trimmed",
          [] { return ok(build_rollup_proposal_apply_frame("p1", " New ", "\nText\n", COMMAND_ID)); },
          "memory.rollup_proposal.apply", R"({"editedBody":"Text","editedName":"New","id":"p1"})" },
        { "reject", [] { return ok(build_rollup_proposal_reject_frame("", COMMAND_ID)); },
          "memory.rollup_proposal.reject", R"({"id":""})" },
    });
}

TEST(MemoryFrames, PersonalityAndUserUnderstandingFrames)
{
    // A null profession is sent as an explicit null and a false flag is still written; only the
    // blank workspace loses its key.
    expect_frames({
        { "personality read", [] { return ok(build_personality_read_frame(COMMAND_ID)); }, "profile.personality.read",
          "{}" },
        { "personality write: text as given",
          [] { return ok(build_personality_write_frame("  calm\n", COMMAND_ID)); }, "profile.personality.write",
          R"({"text":"  calm\n"})" },
        { "understand user: null profession, false flag, blank workspace left out",
          [] { return ok(build_understand_user_run_frame(" r1 ", Json(), " all ", false, " ", COMMAND_ID)); },
          "profile.understand_user.run",
          R"({"includeWorkspace":false,"profession":null,"requestId":" r1 ","scanScope":" all "})" },
        { "understand user: profession object unchanged, workspace trimmed",
          [] {
              // The keys go in as title, tags and come out as tags, title, because nested objects
              // are dumped sorted too; the values stay untouched.
              return ok(build_understand_user_run_frame("r1", Json::parse(R"({"title":"dev","tags":["a"]})"), "",
                                                        true, " /ws ", COMMAND_ID));
          },
          "profile.understand_user.run",
          R"({"includeWorkspace":true,"profession":{"tags":["a"],"title":"dev"},"requestId":"r1","scanScope":"",)"
          R"("workspace":"/ws"})" },
        { "understand user cancel", [] { return ok(build_understand_user_cancel_frame(" r1", COMMAND_ID)); },
          "profile.understand_user.cancel", R"({"requestId":" r1"})" },
    });
}

TEST(MemoryFrames, OwnEnvelopeNeverCarriesATraceIdentifier)
{
    // The name is one that no table row uses, which shows that the envelope builder accepts a free
    // name and passes params through unchanged.
    Json const frame = gateway_memory_client::build_gateway_command_frame("memory.custom", Json::parse(R"({"k":1})"), COMMAND_ID);
    frame_expectations::expect_traceless_envelope(frame, "memory.custom");
    EXPECT_EQ(frame.at("payload").at("params"), Json::parse(R"({"k":1})"));
}

TEST(MemoryFrames, OptionalTextRule)
{
    // The helper edits the object in place. Comparing the whole object proves that b and c are
    // absent, not present as null or as an empty text.
    Json params = Json::object();
    insert_optional_string(params, "a", " x ");
    // A no-break space lies outside ASCII, so a trim that knew only ASCII blanks would leave the
    // key b behind.
    insert_optional_string(params, "b", "\u00a0");
    insert_optional_string(params, "c", nullopt);
    EXPECT_EQ(params, Json::parse(R"({"a":"x"})"));
}

} // namespace
