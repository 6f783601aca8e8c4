// Connector checks against an in-process Gateway: the request and its refusals, the command's answers, the
// relay of update notices to the interface, and the check started after a commit.
#include "template_package_broker/connectors/connector_checks.h"
#include "support/answer_value.h"

#include "connector_gateway_fixture.h"
#include "support/file_text.h"
#include "template_package_broker/connectors/connector_check_command.h"

#include <regex>

namespace connector_test {

namespace {

// This template and instance are the pair that SetUp installs. A request or notice has to match
// both to get through.
constexpr auto CHECK_TEMPLATE = "calendar";
constexpr auto CHECK_INSTANCE = "tinst_1";

// The command blocks until the Gateway has answered, so check runs it on a second thread and
// answers from the test thread. Notices go the other way: a test routes a frame in and looks at
// the events the shell has collected.
class ConnectorChecksTest : public ConnectorGatewayTest {
protected:
    void SetUp() override
    {
        ConnectorGatewayTest::SetUp();
        sign_in();
        start_child();
        install(CHECK_TEMPLATE, CHECK_INSTANCE);
    }

    // Writes only the instance file, which is all these tests need for a template to count as
    // installed.
    void install(std::string const& template_id, std::string const& instance_id)
    {
        test_support::write_file(template_root() / template_id / "template-instance.json",
            Json { { "template_instance_id", instance_id } }.dump());
    }

    // Runs the command; `answer` gives the Gateway's result for the check request (null: a request is not
    // expected). The requests it sent.
    ValueResult check(std::string const& template_id, std::string const& instance_id, Json answer)
    {
        // Emptied for each call, so an empty list afterwards means that this very call sent
        // nothing.
        m_checks.clear();
        // Must be a real thread; a deferred task would never become ready in the loop below.
        auto pending = std::async(std::launch::async, [&] {
            return broker::template_package_broker_check_connectors(gateway(), template_id, instance_id);
        });
        while (pending.wait_for(1ms) != std::future_status::ready) {
            auto const frame = queued_frame();
            if (!frame)
                continue;
            m_checks.push_back(*frame);
            // Every frame gets the same answer, a null one included, which is how the case without
            // a result is played. The frame is recorded first, so a request that should not have
            // been sent still shows up.
            answer_control(*frame, answer);
        }
        return answer_value(pending.get());
    }

    // The data is taken as given, so a test can leave ids out, give them the wrong type or add
    // members.
    Json update(Json data) { return { { "type", "control" }, { "name", "template.connector.check.updated" }, { "data", std::move(data) } }; }

    std::vector<Json> m_checks;
};

} // namespace

TEST_F(ConnectorChecksTest, TheCommandSendsTheCheckAndAnswersNullOnceAccepted)
{
    auto const accepted = check(CHECK_TEMPLATE, CHECK_INSTANCE, { { "accepted", true } });
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->dump(), "null");
    ASSERT_EQ(m_checks.size(), 1U);
    auto const& request = m_checks[0];
    EXPECT_EQ(request["name"], "template.connector.check");
    // The command makes up a new operation id for each check, so only its form can be tested:
    // "check_" and 32 lower-case hex digits. The value found is then put into the expected params,
    // whose comparison as a whole also rules out extra members.
    auto const operation = request["params"].value("operationId", "");
    EXPECT_TRUE(std::regex_match(operation, std::regex("^check_[0-9a-f]{32}$"))) << operation;
    EXPECT_EQ(request["params"],
        Json({ { "templateId", CHECK_TEMPLATE }, { "templateInstanceId", CHECK_INSTANCE }, { "operationId", operation } }));

    struct Case {
        char const* name;
        Json answer;
    };
    // Only the boolean true counts as acceptance. False, a missing member, the text "true" and no
    // result at all end in the same error.
    for (auto const& row : std::vector<Case> {
             { "accepted false", { { "accepted", false } } },
             { "no accepted", Json::object() },
             { "accepted as text", { { "accepted", "true" } } },
             { "no result", Json() },
         }) {
        SCOPED_TRACE(row.name);
        auto const refused = check(CHECK_TEMPLATE, CHECK_INSTANCE, row.answer);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "template.package.connector_verifier_unavailable");
    }
}

TEST_F(ConnectorChecksTest, NothingIsSentForAnotherInstanceOrIdentity)
{
    struct Case {
        char const* name;
        std::string template_id;
        std::string instance_id;
        std::string error;
    };
    // The two ids are compared with what is installed. A wrong instance and a template id that is
    // a path are conflicts, while a well-formed id with no template behind it gives the recovery
    // error.
    for (auto const& row : std::vector<Case> {
             { "another instance", CHECK_TEMPLATE, "tinst_2", "template.package.install_conflict" },
             { "a path for a template id", "../calendar", CHECK_INSTANCE, "template.package.install_conflict" },
             { "no such template", "other", CHECK_INSTANCE, "template.package.maintenance_recovery_required" },
         }) {
        SCOPED_TRACE(row.name);
        auto const refused = check(row.template_id, row.instance_id, Json());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), row.error);
        EXPECT_TRUE(m_checks.empty());
    }
    // Taken before the next sign-in, so it is out of date by the time it is used.
    auto const identity = mcp_editable_config::current_template_maintenance_identity().value();
    sign_in("u1", "c1"); // the same user at a later revision is another binding
    // Called directly on the test thread, which is possible because it must return without sending
    // anything; a request would find nobody here to answer it.
    EXPECT_EQ(broker::connectors::connector_checks::enqueue(gateway(), CHECK_TEMPLATE, CHECK_INSTANCE, "op", identity),
        VoidOutcome(std::unexpected("template.package.install_conflict")));
    sign_out();
    auto const signed_out = check(CHECK_TEMPLATE, CHECK_INSTANCE, Json());
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error().message(), mcp_editable_config::NOT_READY_FOR_MAINTENANCE);
    EXPECT_TRUE(m_checks.empty());
}

TEST_F(ConnectorChecksTest, AnIdentityChangeWhileTheGatewayAnswersIsNoAcceptance)
{
    auto const identity = mcp_editable_config::current_template_maintenance_identity().value();
    // On its own thread, since enqueue does not return before the answer has come.
    auto pending = std::async(std::launch::async, [&] {
        return broker::connectors::connector_checks::enqueue(gateway(), CHECK_TEMPLATE, CHECK_INSTANCE, "op_1", identity);
    });
    // Waiting for the request makes sure that enqueue has already passed its first identity check.
    // Changing the user earlier would test the refusal before sending instead.
    auto const request = next_frame();
    sign_in("u2", "c1");
    // The Gateway accepts, and the result is still an error, so the identity is compared again
    // once the answer is in.
    answer_control(request, { { "accepted", true } });
    EXPECT_EQ(pending.get(), VoidOutcome(std::unexpected("template.package.connector_verifier_unavailable")));
}

TEST_F(ConnectorChecksTest, UpdatesForTheInstalledInstanceBecomeOneEventWithTheTwoIds)
{
    // The status and the marker are extra members that must not reach the interface.
    route(update({ { "templateId", CHECK_TEMPLATE }, { "templateInstanceId", CHECK_INSTANCE }, { "status", "running" },
        { "secret", "marker-7f3a" } }));
    auto const events = events_named("template-connector-check-updated");
    ASSERT_EQ(events.size(), 1U);
    // Compared as text, so the payload holds the two ids and nothing more.
    EXPECT_EQ(events[0].payload.dump(), R"({"templateId":"calendar","templateInstanceId":"tinst_1"})");

    struct Case {
        char const* name;
        Json frame;
        // The frame comes from the current child unless a row names another process; the row with
        // 99 has good ids and is dropped for its sender alone.
        std::uint32_t pid = CONNECTOR_CHILD_PID;
    };
    for (auto const& row : std::vector<Case> {
             { "a reinstalled template", update({ { "templateId", CHECK_TEMPLATE }, { "templateInstanceId", "tinst_0" } }) },
             { "an old child", update({ { "templateId", CHECK_TEMPLATE }, { "templateInstanceId", CHECK_INSTANCE } }), 99 },
             { "a template id that is a path", update({ { "templateId", "../calendar" }, { "templateInstanceId", CHECK_INSTANCE } }) },
             { "an id that is no string", update({ { "templateId", 7 }, { "templateInstanceId", CHECK_INSTANCE } }) },
             { "no data", { { "type", "control" }, { "name", "template.connector.check.updated" } } },
             { "no such template", update({ { "templateId", "other" }, { "templateInstanceId", CHECK_INSTANCE } }) },
         }) {
        SCOPED_TRACE(row.name);
        route(row.frame, row.pid);
    }
    // Still the one event from the first notice, so none of the rows added another.
    EXPECT_EQ(events_named("template-connector-check-updated").size(), 1U);
    for (auto const& event : m_shell.events())
        EXPECT_EQ(event.payload.dump().find("marker-7f3a"), std::string::npos) << event.name;

    // The result tells whether the frame is this kind of notice, by type and name together, and
    // not whether an event went out: empty data names no instance and still gives true.
    EXPECT_TRUE(broker::connectors::connector_checks::emit_update(m_shell, update(Json::object())));
    EXPECT_FALSE(broker::connectors::connector_checks::emit_update(m_shell, { { "type", "control" }, { "name", "template.other" } }));
    EXPECT_FALSE(broker::connectors::connector_checks::emit_update(m_shell, { { "type", "event" }, { "name", "template.connector.check.updated" } }));
}

TEST_F(ConnectorChecksTest, ACommitStartsADetachedCheckWithItsOperationId)
{
    // after_commit is handed only the shell and no gateway, so the link has to be in place before
    // it is called.
    broker::link_template_gateway(m_state, 20s);
    // Returns without waiting for the answer; otherwise this thread could never get to the lines
    // that take the request and reply to it.
    broker::connectors::connector_checks::after_commit(m_shell, CHECK_TEMPLATE, CHECK_INSTANCE, "import_1");
    auto const request = next_frame();
    // The operation id is the one passed in, not a newly made check id.
    EXPECT_EQ(request["params"],
        Json({ { "templateId", CHECK_TEMPLATE }, { "templateInstanceId", CHECK_INSTANCE }, { "operationId", "import_1" } }));
    answer_control(request, { { "accepted", false } }); // the outcome goes nowhere
    // The check runs on after the call, so the test waits until no waiter is left before its state
    // is torn down.
    EXPECT_TRUE(test_support::wait_until([] { return broker::gateway_link::maintenance_waiters::waiting_count() == 0; }));
}

} // namespace connector_test
