/*
 * Tests the builders that turn connector arguments into command frames, where the payload holds
 * the command name and its params. A builder gives back either a frame or a refusal text that
 * begins with the command name. Two rules are shared between builders, one for the adapter kind
 * and version and one for the instance reference; each is tested directly and again through the
 * builders. The large tables hold lambdas, so a row carries a call and not a finished result.
 * Since one refusal is reported per call, the order of the checks is part of the tested behaviour.
 */
#include "gateway/client/connector_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::expect_refusals;
using frame_expectations::ok;
using std::nullopt;

// The extra member is unknown to the reference rule and is there to prove that a reference is
// copied whole into params, not rebuilt from the members that were checked.
Json const BINDING = Json::parse(R"({"kind":"binding","bindingId":"b1","extra":{"kept":true}})");
// The second accepted shape, with its own id member. It has no extra members, so the expected
// params texts that use it stay short.
Json const READONLY = Json::parse(R"({"kind":"readonlySource","readonlySourceId":"r1"})");

TEST(ConnectorFrames, RemoveIsWrittenAsOneCompactLineWithSortedKeys)
{
    // The arguments are mixed on purpose: the padded kind comes out as mail, while the revision
    // and the reference pass through as given. The dumped text also pins the outer frame, whose id
    // is the command id with frame_ in front.
    auto const frame = build_connector_remove_frame(BINDING, " mail ", 3, "rev-9", COMMAND_ID);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"connector.remove","params":{"adapterKind":"mail","adapterSchemaVersion":3,)"
              R"("expectedRevision":"rev-9","instanceRef":{"bindingId":"b1","extra":{"kept":true},"kind":"binding"}},)"
              R"("protocolVersion":"1"},"protocolVersion":"1","type":"command"})");
}

// One reference with the outcome the shared rule must give. The error starts with a space because
// the test puts the command name in front of it.
struct InstanceRuleCase {
    std::string label {};
    Json instance_ref {};
    std::string error {}; // empty when the reference passes
};

// Every builder that takes an `instanceRef` applies the same rule under its own command name.
struct InstanceBuilder {
    std::string name {};
    // Takes the reference by value, so each call gets its own copy to move from and the row can be
    // used again for the next builder.
    std::function<std::expected<Json, std::string>(Json)> build {};
};

TEST(ConnectorFrames, InstanceRuleUnderEveryBuilderThatTakesAReference)
{
    // The rule checks the type first, then the kind, then the id that belongs to that kind. The
    // kind must match exactly, with no trimming or case folding. The id must be a string of at
    // least one character, so a single blank passes although a blank adapter kind is refused
    // elsewhere. An id of the other shape is ignored even when it is a number.
    std::initializer_list<InstanceRuleCase> const rule_cases = {
        { "binding", BINDING, "" },
        { "read-only source", READONLY, "" },
        { "a single blank id passes: length is tested, not content",
          Json::parse(R"({"kind":"binding","bindingId":" "})"), "" },
        { "the other shape's id is not looked at",
          Json::parse(R"({"kind":"readonlySource","readonlySourceId":"r","bindingId":7})"), "" },
        { "array", Json::array({ BINDING }), " instanceRef must be an object" },
        { "string", Json("binding:b1"), " instanceRef must be an object" },
        { "null", Json(), " instanceRef must be an object" },
        { "kind with a capital B", Json::parse(R"({"kind":"Binding","bindingId":"b1"})"),
          " instanceRef kind is not supported" },
        { "kind not a string", Json::parse(R"({"kind":1,"bindingId":"b1"})"), " instanceRef kind is not supported" },
        { "no kind", Json::parse(R"({"bindingId":"b1"})"), " instanceRef kind is not supported" },
        { "kind padded", Json::parse(R"({"kind":" binding","bindingId":"b1"})"),
          " instanceRef kind is not supported" },
        { "binding without id", Json::parse(R"({"kind":"binding"})"), " bindingId must be a non-empty string" },
        { "binding with empty id", Json::parse(R"({"kind":"binding","bindingId":""})"),
          " bindingId must be a non-empty string" },
        { "binding with numeric id", Json::parse(R"({"kind":"binding","bindingId":5})"),
          " bindingId must be a non-empty string" },
        { "binding carrying only the other id", Json::parse(R"({"kind":"binding","readonlySourceId":"r"})"),
          " bindingId must be a non-empty string" },
        { "read-only source with empty id", Json::parse(R"({"kind":"readonlySource","readonlySourceId":""})"),
          " readonlySourceId must be a non-empty string" },
        { "read-only source with null id", Json::parse(R"({"kind":"readonlySource","readonlySourceId":null})"),
          " readonlySourceId must be a non-empty string" },
    };
    // The other arguments are valid in each lambda, so a refusal can come only from the reference.
    // A new builder that takes an instanceRef should get a row here, with the name that its
    // refusals start with.
    std::initializer_list<InstanceBuilder> const builders = {
        { "connector.remove",
          [](Json ref) { return build_connector_remove_frame(std::move(ref), "k", 1, nullopt, COMMAND_ID); } },
        { "connector.status", [](Json ref) { return build_connector_status_frame(std::move(ref), COMMAND_ID); } },
        { "connector.detect",
          [](Json ref) {
              // This builder serves several commands and is told which one, so the name passed
              // here must equal the name in the row or the refusal text will not match.
              return build_connector_instance_frame("connector.detect", std::move(ref), "k", 1, COMMAND_ID);
          } },
        { "connector.auth.start",
          [](Json ref) { return build_connector_auth_start_frame(std::move(ref), "k", 1, false, COMMAND_ID); } },
        { "connector.set_enabled",
          [](Json ref) {
              return build_connector_set_enabled_frame(std::move(ref), true, "k", 1, nullopt, COMMAND_ID);
          } },
        { "connector.approval.respond",
          [](Json ref) {
              // The decision must be a valid one, because it is checked before the reference and
              // would otherwise hide the refusal under test.
              return build_connector_approval_respond_frame(std::move(ref), "k", 1, "allow", nullopt, COMMAND_ID);
          } },
    };
    for (InstanceRuleCase const& rule : rule_cases) {
        SCOPED_TRACE(rule.label);
        // The name is not a real command, which shows that the rule uses it just as the start of
        // the message: a null reference gives "my.command instanceRef must be an object".
        auto const direct = require_instance_ref("my.command", rule.instance_ref);
        if (rule.error.empty()) {
            ASSERT_TRUE(direct.has_value()) << direct.error();
            // On success the rule hands back the reference itself, and it must equal the input,
            // including members that the rule did not look at.
            EXPECT_EQ(*direct, rule.instance_ref);
        } else {
            ASSERT_FALSE(direct.has_value());
            EXPECT_EQ(direct.error(), "my.command" + rule.error);
        }
        // Each rule case runs through each builder. The two nested traces name both the case and
        // the builder when a check fails.
        for (InstanceBuilder const& builder : builders) {
            SCOPED_TRACE(builder.name);
            auto const frame = builder.build(rule.instance_ref);
            if (rule.error.empty()) {
                // Stops the test on a refusal, because the next line reads through the frame and
                // there is none to read when the builder refused.
                ASSERT_TRUE(frame.has_value()) << frame.error();
                EXPECT_EQ(frame->at("payload").at("params").at("instanceRef"), rule.instance_ref);
            } else {
                ASSERT_FALSE(frame.has_value());
                // The refusal must be the builder's command name followed by the same ending as in
                // the direct call, so no builder may word the rule in its own way.
                EXPECT_EQ(frame.error(), builder.name + rule.error);
            }
        }
    }
}

TEST(ConnectorFrames, AdapterRule)
{
    // The version is the largest 64-bit unsigned value. It would turn negative in a signed type
    // and lose digits in a double, so the comparison shows that it stays unsigned all the way. The
    // kind loses its leading blanks and its trailing tab.
    auto const trimmed = connector_adapter_params("connector.x", "  mail\t", 18446744073709551615u);
    ASSERT_TRUE(trimmed.has_value()) << trimmed.error();
    EXPECT_EQ(*trimmed, Json::parse(R"({"adapterKind":"mail","adapterSchemaVersion":18446744073709551615})"));
    // A blank kind and a missing kind give the same message, so a caller cannot tell them apart
    // from the text.
    EXPECT_EQ(connector_adapter_params("connector.x", "   ", 1).error(),
              "connector.x adapterKind must be a non-empty string");
    EXPECT_EQ(connector_adapter_params("connector.x", nullopt, 1).error(),
              "connector.x adapterKind must be a non-empty string");
}

TEST(ConnectorFrames, FramesOfEveryBuilder)
{
    // Each row has a label, a call, the command name and the expected params. The rows mostly fix
    // how optional values are treated: an empty origin or revision is left out, while a blank
    // revision of two spaces is written as it is. Flags differ by command: a clear
    // activateAfterAuthorization is left out, but enabled is written even when false. Adapter
    // kinds are trimmed, whereas origins, revisions and nested objects are not.
    expect_frames({
        { "list: nothing given", [] { return build_connector_list_frame(nullopt, nullopt, nullopt, COMMAND_ID); },
          "connector.list", "{}" },
        { "list: empty origin is left out", [] { return build_connector_list_frame("", nullopt, nullopt, COMMAND_ID); },
          "connector.list", "{}" },
        { "list: origin unchanged, adapter trimmed",
          [] { return build_connector_list_frame(" user ", " mail ", 2u, COMMAND_ID); }, "connector.list",
          R"({"adapterKind":"mail","adapterSchemaVersion":2,"definitionOrigin":" user "})" },
        { "remove: empty revision left out",
          [] { return build_connector_remove_frame(READONLY, "mail", 1, "", COMMAND_ID); }, "connector.remove",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "remove: blank revision written as given",
          [] { return build_connector_remove_frame(READONLY, "mail", 1, "  ", COMMAND_ID); }, "connector.remove",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"expectedRevision":"  ",)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "status without a reference", [] { return build_connector_status_frame(nullopt, COMMAND_ID); },
          "connector.status", "{}" },
        { "status with a reference", [] { return build_connector_status_frame(READONLY, COMMAND_ID); },
          "connector.status", R"({"instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "auth start: flag clear leaves the key out",
          [] { return build_connector_auth_start_frame(READONLY, "mail", 4, false, COMMAND_ID); },
          "connector.auth.start",
          R"({"adapterKind":"mail","adapterSchemaVersion":4,)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "auth start: flag set",
          [] { return build_connector_auth_start_frame(READONLY, "mail", 4, true, COMMAND_ID); },
          "connector.auth.start",
          R"({"activateAfterAuthorization":true,"adapterKind":"mail","adapterSchemaVersion":4,)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "set enabled: false written, revision written",
          [] { return build_connector_set_enabled_frame(READONLY, false, "mail", 1, "r2", COMMAND_ID); },
          "connector.set_enabled",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"enabled":false,"expectedRevision":"r2",)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "catalog list", [] { return ok(build_connector_catalog_list_frame(COMMAND_ID)); }, "connector.catalog.list",
          "{}" },
        { "config import: dryRun false written, payload unchanged",
          [] {
              // dryRun is optional, so false is a given value and must be written; the next row
              // passes nullopt and the key disappears. The null inside the payload must also
              // survive.
              return build_connector_config_import_frame("mail", 1, Json::parse(R"({"a":null,"b":[1]})"), nullopt,
                                                         false, COMMAND_ID);
          },
          "connector.config.import",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"dryRun":false,"payload":{"a":null,"b":[1]}})" },
        { "config import: no dryRun, revision written",
          [] { return build_connector_config_import_frame(" mail", 1, Json::object(), "r", nullopt, COMMAND_ID); },
          "connector.config.import",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"expectedRevision":"r","payload":{}})" },
        { "config upsert: no oauth client",
          [] { return build_connector_config_upsert_frame("mail", 1, Json::object(), nullopt, COMMAND_ID); },
          "connector.config.upsert", R"({"adapterKind":"mail","adapterSchemaVersion":1,"mutation":{}})" },
        { "config upsert: oauth client unchanged",
          [] {
              // Both objects are opaque to the builder: it requires them to be objects but changes
              // nothing inside, so the id " x " keeps its blanks.
              return build_connector_config_upsert_frame("mail", 1, Json::parse(R"({"op":"set"})"),
                                                         Json::parse(R"({"id":" x "})"), COMMAND_ID);
          },
          "connector.config.upsert",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"mutation":{"op":"set"},"oauthClient":{"id":" x "}})" },
        { "approval: no scope",
          [] { return build_connector_approval_respond_frame(READONLY, "mail", 1, "deny", nullopt, COMMAND_ID); },
          "connector.approval.respond",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"decision":"deny",)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})" },
        { "approval: scope once",
          [] { return build_connector_approval_respond_frame(READONLY, "mail", 1, "allow", "once", COMMAND_ID); },
          "connector.approval.respond",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"decision":"allow",)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"},"scope":"once"})" },
        { "approval: scope always",
          [] { return build_connector_approval_respond_frame(READONLY, "mail", 1, "allow", "always", COMMAND_ID); },
          "connector.approval.respond",
          R"({"adapterKind":"mail","adapterSchemaVersion":1,"decision":"allow",)"
          R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"},"scope":"always"})" },
    });
}

TEST(ConnectorFrames, InstanceOnlyFramesAcceptExactlyTheFiveNames)
{
    // These five commands share one params shape, adapter and reference with nothing more, which
    // is why one builder can serve them by name.
    for (std::string_view const name : { "connector.detect", "connector.reconnect", "connector.auth.start",
                                         "connector.auth.cancel", "connector.auth.revoke" }) {
        SCOPED_TRACE(name);
        // The name is the only thing that changes between rounds, so the same params are expected
        // for the five commands.
        auto const frame = build_connector_instance_frame(name, READONLY, " mail ", 2, COMMAND_ID);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        frame_expectations::expect_traceless_envelope(*frame, name);
        EXPECT_EQ(frame->at("payload").at("params"),
                  Json::parse(R"({"adapterKind":"mail","adapterSchemaVersion":2,)"
                              R"("instanceRef":{"kind":"readonlySource","readonlySourceId":"r1"}})"));
    }
    // connector.list and connector.remove are real commands, but they have builders of their own
    // and are refused here. The others show that the match is exact: case, a leading blank or a
    // shortened name is enough to fail.
    for (std::string_view const name :
         { "connector.list", "connector.remove", "Connector.detect", " connector.detect", "connector.auth", "" }) {
        SCOPED_TRACE(name);
        // The name is checked before the adapter and the reference, which are both bad here.
        auto const frame = build_connector_instance_frame(name, Json(), " ", 2, COMMAND_ID);
        ASSERT_FALSE(frame.has_value());
        // The refused name is repeated as given. For the empty name the message therefore starts
        // with the blank before "is".
        EXPECT_EQ(frame.error(), std::string(name) + " is not an instance-only connector command");
    }
}

TEST(ConnectorFrames, EveryRefusalInCheckOrder)
{
    // Rows with several bad arguments fix the order, since the first failed check decides the
    // text. The approval builder goes decision, scope, adapter, reference, and the config upsert
    // builder goes adapter, mutation, oauthClient. Json() is a given null and not a missing value,
    // so a null oauthClient is refused while nullopt is accepted. For the list builder a blank
    // kind counts as given: it passes the check that both values come together and fails the later
    // one for emptiness.
    expect_refusals({
        { "list: version without kind", [] { return build_connector_list_frame(nullopt, nullopt, 1u, COMMAND_ID); },
          "connector.list adapterKind and adapterSchemaVersion must be provided together" },
        { "list: kind without version", [] { return build_connector_list_frame("o", "mail", nullopt, COMMAND_ID); },
          "connector.list adapterKind and adapterSchemaVersion must be provided together" },
        { "list: blank kind with version", [] { return build_connector_list_frame(nullopt, "   ", 1u, COMMAND_ID); },
          "connector.list adapterKind must be a non-empty string" },
        { "remove: adapter reported before a malformed reference",
          [] { return build_connector_remove_frame(Json("bad"), " ", 1, nullopt, COMMAND_ID); },
          "connector.remove adapterKind must be a non-empty string" },
        { "instance frame: adapter before reference",
          [] { return build_connector_instance_frame("connector.reconnect", Json(), nullopt, 1, COMMAND_ID); },
          "connector.reconnect adapterKind must be a non-empty string" },
        { "auth start: adapter", [] { return build_connector_auth_start_frame(READONLY, "", 1, true, COMMAND_ID); },
          "connector.auth.start adapterKind must be a non-empty string" },
        { "set enabled: adapter",
          [] { return build_connector_set_enabled_frame(READONLY, true, "\t", 1, nullopt, COMMAND_ID); },
          "connector.set_enabled adapterKind must be a non-empty string" },
        { "config import: adapter before payload",
          [] { return build_connector_config_import_frame(nullopt, 1, Json(), nullopt, nullopt, COMMAND_ID); },
          "connector.config.import adapterKind must be a non-empty string" },
        { "config import: payload array",
          [] { return build_connector_config_import_frame("m", 1, Json::array(), nullopt, nullopt, COMMAND_ID); },
          "connector.config.import payload must be an object" },
        { "config import: payload null",
          [] { return build_connector_config_import_frame("m", 1, Json(), nullopt, true, COMMAND_ID); },
          "connector.config.import payload must be an object" },
        { "config upsert: adapter first",
          [] { return build_connector_config_upsert_frame(" ", 1, Json(), Json(1), COMMAND_ID); },
          "connector.config.upsert adapterKind must be a non-empty string" },
        { "config upsert: mutation before oauth client",
          [] { return build_connector_config_upsert_frame("m", 1, Json("x"), Json(1), COMMAND_ID); },
          "connector.config.upsert mutation must be an object" },
        { "config upsert: oauth client string",
          [] { return build_connector_config_upsert_frame("m", 1, Json::object(), Json("c"), COMMAND_ID); },
          "connector.config.upsert oauthClient must be an object" },
        { "config upsert: oauth client null",
          [] { return build_connector_config_upsert_frame("m", 1, Json::object(), Json(), COMMAND_ID); },
          "connector.config.upsert oauthClient must be an object" },
        { "approval: capital Allow, before bad scope, adapter and reference",
          [] { return build_connector_approval_respond_frame(Json(), " ", 1, "Allow", "never", COMMAND_ID); },
          "connector.approval.respond decision must be allow or deny" },
        { "approval: padded decision",
          [] { return build_connector_approval_respond_frame(READONLY, "m", 1, " deny", nullopt, COMMAND_ID); },
          "connector.approval.respond decision must be allow or deny" },
        { "approval: scope before adapter",
          [] { return build_connector_approval_respond_frame(READONLY, " ", 1, "allow", "Always", COMMAND_ID); },
          "connector.approval.respond scope must be once or always" },
        { "approval: empty scope is given, so refused",
          [] { return build_connector_approval_respond_frame(READONLY, "m", 1, "allow", "", COMMAND_ID); },
          "connector.approval.respond scope must be once or always" },
        { "approval: adapter before reference",
          [] { return build_connector_approval_respond_frame(Json(), "", 1, "allow", nullopt, COMMAND_ID); },
          "connector.approval.respond adapterKind must be a non-empty string" },
    });
}

} // namespace
