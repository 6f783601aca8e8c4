/*
 * Pins the session command frames and the order in which bad input is refused. Builders that can
 * fail run through two shared table helpers, expect_params for accepted input and expect_refusals
 * for errors; those that cannot fail have their own table at the end. Optional texts are trimmed
 * and left out when blank, unless the builder has a default or an explicit null for them. One
 * further builder takes its update fields from a loose JSON object, and its rows reuse the same
 * helpers.
 */
#include "gateway/client/session_frames.h"
#include "gateway/client/session_update_from_updates.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace {

using namespace gateway_client;
using std::nullopt;
using BuiltSessionFrame = std::expected<Json, std::string>;

// Returns text, not a Json value, so that comparisons also cover key order and the way numbers are
// written. A frame without payload or params makes at throw, which fails the test.
std::string params_of(Json const& frame)
{
    return frame.at("payload").at("params").dump();
}

// One call that must be refused. The builder sits in a function so that it runs only after the row
// name has been put on the trace.
struct RefusalRow {
    char const* name;
    std::function<BuiltSessionFrame()> build;
    char const* error;
};

// A failed ASSERT returns from this helper only: the remaining rows are skipped, but the calling
// test carries on with its next statement.
void expect_refusals(std::span<RefusalRow const> rows)
{
    for (RefusalRow const& row : rows) {
        SCOPED_TRACE(row.name);
        BuiltSessionFrame const built = row.build();
        // The dump is evaluated only when the assertion fails, and that is exactly when built
        // holds a frame.
        ASSERT_FALSE(built) << built->dump();
        EXPECT_EQ(built.error(), row.error);
    }
}

// One call that must succeed, with the expected command name and the params as compact text with
// sorted keys.
struct ParamsRow {
    char const* name;
    std::function<BuiltSessionFrame()> build;
    char const* frame_name;
    char const* params;
};

// Checks success before dereferencing built, since an expected that holds an error has no frame to
// read. The session builders take no trace identifier, hence the check that the key is absent.
void expect_params(std::span<ParamsRow const> rows)
{
    for (ParamsRow const& row : rows) {
        SCOPED_TRACE(row.name);
        BuiltSessionFrame const built = row.build();
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), row.frame_name);
        EXPECT_EQ(params_of(*built), row.params);
        EXPECT_FALSE(built->contains("traceId"));
    }
}

TEST(SessionCreateFrame, GoldenFrame)
{
    // Visibility and source are absent here and come out as their defaults, "visible" and
    // "desktop". The mode, session, scope and folder are all trimmed.
    BuiltSessionFrame const built = build_session_create_frame(" code ", " s1 ", nullopt, nullopt, " project ", " /w ", "c2");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->dump(),
              R"json({"commandId":"c2","id":"frame_c2","payload":{"id":"c2","name":"session.create","params":)json"
              R"json({"mode":"code","scope":"project","sessionId":"s1","source":"desktop","visibility":"visible",)json"
              R"json("workDir":"/w"},"protocolVersion":"1"},"protocolVersion":"1","type":"command"})json");
}

TEST(SessionCreateFrame, Parameters)
{
    // A blank visibility or source counts as absent and gets the default, while a blank scope or
    // folder loses its key. The source is free text: " Import Tool " is only trimmed and keeps its
    // capitals, whereas the visibility must be one of the known words.
    ParamsRow const rows[] = {
        { "blank visibility, source, scope and folder",
          [] { return build_session_create_frame("cua", "s", " ", "\t", " ", " ", "c"); }, "session.create",
          R"({"mode":"cua","sessionId":"s","source":"desktop","visibility":"visible"})" },
        { "hidden and any source word",
          [] { return build_session_create_frame("chat", "s", " hidden ", " Import Tool ", "conversation", nullopt, "c"); },
          "session.create",
          R"({"mode":"chat","scope":"conversation","sessionId":"s","source":"Import Tool","visibility":"hidden"})" },
    };
    expect_params(rows);
}

TEST(SessionCreateFrame, RefusesInCheckOrder)
{
    // The checks run in the order mode, session, visibility, scope. Rows that pin this order break
    // two rules at once and expect the earlier error, so moving a check changes the message. Words
    // are trimmed but not case-folded: " Chat " is refused, and the error quotes it as "Chat".
    RefusalRow const rows[] = {
        { "missing mode before missing session",
          [] { return build_session_create_frame(nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, "c"); },
          "session.create mode must be a non-empty string" },
        { "blank mode", [] { return build_session_create_frame("  ", "s", nullopt, nullopt, nullopt, nullopt, "c"); },
          "session.create mode must be a non-empty string" },
        { "unsupported mode before missing session",
          [] { return build_session_create_frame(" Chat ", nullopt, nullopt, nullopt, nullopt, nullopt, "c"); },
          "session.create mode is unsupported: Chat" },
        { "missing session",
          [] { return build_session_create_frame("code", " ", nullopt, nullopt, nullopt, nullopt, "c"); },
          "session.create sessionId must be a non-empty string" },
        { "capitalised visibility before bad scope",
          [] { return build_session_create_frame("code", "s", " Visible ", nullopt, "global", nullopt, "c"); },
          "session.create visibility is unsupported: Visible" },
        { "unsupported scope",
          [] { return build_session_create_frame("code", "s", nullopt, nullopt, " Project ", nullopt, "c"); },
          "session.create scope is unsupported: Project" },
    };
    expect_refusals(rows);
}

TEST(SessionUpdateFrame, Parameters)
{
    // The folder has three outcomes: absent leaves the key out, a null or blank one is sent as
    // null, and other text is trimmed. This differs from session creation, where a blank folder is
    // simply left out. A blank scope still drops its key.
    ParamsRow const rows[] = {
        { "only the session", [] { return build_session_update_frame(" s ", nullopt, nullopt, nullopt, "c"); },
          "session.update", R"({"sessionId":"s"})" },
        { "trimmed scope and folder, route unchanged",
          [] {
              // The route is copied with its inner blanks, so " x " stays as it is; only its keys
              // are sorted in the dump.
              return build_session_update_frame("s", " project ", Json(" /w "), Json::parse(R"({"b":1,"a":" x "})"),
                                                "c");
          },
          "session.update", R"({"scope":"project","sessionId":"s","workDir":"/w","workspaceRoute":{"a":" x ","b":1}})" },
        { "blank folder and null route are explicit nulls",
          [] { return build_session_update_frame("s", " ", Json(" "), Json(nullptr), "c"); }, "session.update",
          R"({"sessionId":"s","workDir":null,"workspaceRoute":null})" },
        { "null folder", [] { return build_session_update_frame("s", nullopt, Json(nullptr), nullopt, "c"); },
          "session.update", R"({"sessionId":"s","workDir":null})" },
    };
    expect_params(rows);
}

TEST(SessionUpdateFrame, RefusesInCheckOrder)
{
    // The order is session, scope, folder, route. The number 5 is wrong for both folder and route,
    // so these rows show which check speaks first. An array is refused as a route even though it
    // is a container.
    RefusalRow const rows[] = {
        { "missing session before everything",
          [] { return build_session_update_frame(nullopt, "bad", Json(5), Json(5), "c"); },
          "session.update sessionId must be a non-empty string" },
        { "bad scope before bad folder", [] { return build_session_update_frame("s", " all ", Json(5), Json(5), "c"); },
          "session.update scope is unsupported: all" },
        { "folder of another type", [] { return build_session_update_frame("s", nullopt, Json(5), Json(5), "c"); },
          "session.update workDir must be a string or null" },
        { "route of another type",
          [] { return build_session_update_frame("s", nullopt, nullopt, Json::array(), "c"); },
          "session.update workspaceRoute must be an object or null" },
    };
    expect_refusals(rows);
}

TEST(SessionUpdateFromUpdates, ReadsScopeFolderAndRoute)
{
    using gateway_commands::build_session_update_frame_from_updates;
    // Only the scope, folder and route are taken from the object; a member such as title does not
    // reach the frame. A null scope is treated like a missing one and adds no key.
    ParamsRow const rows[] = {
        { "empty folder becomes null, other members ignored",
          [] { return build_session_update_frame_from_updates("s", Json::parse(R"({"workDir":"","title":"x"})"), "c"); },
          "session.update", R"({"sessionId":"s","workDir":null})" },
        { "null scope counts as none",
          [] {
              return build_session_update_frame_from_updates(
                  "s", Json::parse(R"({"scope":null,"workspaceRoute":{"kind":"git"}})"), "c");
          },
          "session.update", R"({"sessionId":"s","workspaceRoute":{"kind":"git"}})" },
        { "string scope",
          [] { return build_session_update_frame_from_updates("s", Json::parse(R"({"scope":" conversation "})"), "c"); },
          "session.update", R"({"scope":"conversation","sessionId":"s"})" },
    };
    expect_params(rows);
    // The type of the scope is checked before the session here, so a scope of 5 with no session
    // reports the scope. In the direct builder the missing session wins over a bad scope.
    RefusalRow const refusals[] = {
        { "scope of another type before the missing session",
          [] { return build_session_update_frame_from_updates(nullopt, Json::parse(R"({"scope":5})"), "c"); },
          "session.update scope must be a string" },
        { "folder of another type",
          [] { return build_session_update_frame_from_updates("s", Json::parse(R"({"workDir":5})"), "c"); },
          "session.update workDir must be a string or null" },
        { "missing session", [] { return build_session_update_frame_from_updates(" ", Json::object(), "c"); },
          "session.update sessionId must be a non-empty string" },
    };
    expect_refusals(refusals);
}

TEST(SessionCompactFrame, BuildsAManualCompaction)
{
    // The caller gives only a mode and a session; the trigger and the title in metadata are fixed
    // by the builder.
    BuiltSessionFrame const built = build_session_compact_frame(" code ", " s ", "c");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(params_of(*built), "{\"metadata\":{\"taskTitleSnapshot\":\"\u4E0A\u4E0B\u6587\u538B\u7F29\"},"
                                 "\"mode\":\"code\",\"sessionId\":\"s\",\"trigger\":\"manual\"}");
    // The session is checked before the mode, the reverse of session creation. The mode "cua" is
    // accepted when a session is created but refused here, so the two builders must not share one
    // list of modes.
    RefusalRow const rows[] = {
        { "missing session before unsupported mode", [] { return build_session_compact_frame("cua", nullopt, "c"); },
          "session.compact sessionId must be a non-empty string" },
        { "missing mode", [] { return build_session_compact_frame(" ", "s", "c"); },
          "session.compact mode must be a non-empty string" },
        { "computer use cannot be compacted", [] { return build_session_compact_frame(" cua ", "s", "c"); },
          "session.compact mode is unsupported: cua" },
    };
    expect_refusals(rows);
}

TEST(SessionFrames, FramesThatNeverFail)
{
    // These builders return a plain Json, so the rows need no error column and the loop no success
    // check.
    struct Row {
        char const* name;
        std::function<Json()> build;
        char const* frame_name;
        char const* params;
    };
    // Required texts are written as given and optional ones trimmed, which can differ for the same
    // key: the cursor " cur " becomes "cur" in a display page but keeps its blanks in display
    // content. The scan limit 4294967295 is the largest unsigned 32-bit value and must not turn
    // negative on the way through a signed type.
    Row const rows[] = {
        { "list with everything",
          [] {
              // A limit of 0 and a false includeAll are real values and are sent; only absent ones
              // lose their key. The modes are trimmed and filtered in order, giving
              // ["code","chat"], and a list with nothing but blanks drops the key.
              return build_session_list_frame(" q ", 0, " code ", std::vector<std::string> { " ", " code ", "chat" },
                                              " /w ", false, "c");
          },
          "session.list",
          R"({"includeAll":false,"limit":0,"mode":"code","modes":["code","chat"],"query":"q","scopeWorkDir":"/w"})" },
        { "list with blanks only",
          [] { return build_session_list_frame(" ", nullopt, "", std::vector<std::string> { " " }, "\t", nullopt, "c"); },
          "session.list", "{}" },
        { "reset as given", [] { return build_session_reset_frame(" s ", "c"); }, "session.reset",
          R"({"sessionId":" s "})" },
        { "delete as given", [] { return build_session_delete_frame("", "c"); }, "session.delete",
          R"({"sessionId":""})" },
        { "revert", [] { return build_session_revert_frame("s", 0, "c"); }, "session.revert",
          R"({"messageIndex":0,"sessionId":"s"})" },
        { "restore keeps mode and session as given",
          [] {
              // The scope is trimmed but not checked against known words, unlike in session
              // creation, so "anything" passes. An empty message list is still written as [], as
              // the next row shows.
              return build_session_restore_frame(" code ", " s ", { Json::parse(R"({"role":"user"})") }, " /w ",
                                                 " anything ", "c");
          },
          "session.restore",
          R"({"messages":[{"role":"user"}],"mode":" code ","scope":"anything","sessionId":" s ","workDir":"/w"})" },
        { "restore with no messages",
          [] { return build_session_restore_frame("chat", "s", {}, " ", nullopt, "c"); }, "session.restore",
          R"({"messages":[],"mode":"chat","sessionId":"s"})" },
        { "display page",
          [] { return build_session_display_page_frame(" s ", " cur ", 0, 4096, "c"); }, "session.display_page",
          R"({"cursor":"cur","limit":0,"maxBytes":4096,"sessionId":" s "})" },
        { "display page bare", [] { return build_session_display_page_frame("s", " ", nullopt, nullopt, "c"); },
          "session.display_page", R"({"sessionId":"s"})" },
        { "display search",
          [] { return build_session_display_search_frame("s", " q ", "cur", 10, 4294967295u, "c"); },
          "session.display_search",
          R"({"cursor":"cur","limit":10,"maxScanBytes":4294967295,"query":" q ","sessionId":"s"})" },
        { "display content", [] { return build_session_display_content_frame("s", " cur ", 7, "c"); },
          "session.display_content", R"({"cursor":" cur ","maxBytes":7,"sessionId":"s"})" },
        { "display context", [] { return build_session_display_context_frame("s", " loc ", nullopt, "c"); },
          "session.display_context", R"({"locator":" loc ","sessionId":"s"})" },
        { "turn states as given",
          [] { return build_session_turn_states_frame("s", { " t1 ", "" }, "c"); }, "session.turn_states",
          R"({"sessionId":"s","turnIds":[" t1 ",""]})" },
    };
    // The row name goes on the trace before the builder runs, so an exception thrown while
    // building is reported with its row.
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Json const frame = row.build();
        EXPECT_EQ(frame.at("payload").at("name"), row.frame_name);
        EXPECT_EQ(params_of(frame), row.params);
        EXPECT_FALSE(frame.contains("traceId"));
    }
}

} // namespace
