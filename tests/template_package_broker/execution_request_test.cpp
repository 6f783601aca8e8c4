// The Gateway's template execution requests through the frame router of an in-process Gateway port: the one
// result line per accepted request, frames that are consumed without a reply, identity refusals and the reduced
// codes, "inspect", "verify" and "prepare" on a real template with what they leave behind, cancels by the
// requester and by others, the end of the Gateway process, the time limit (one short real wait), and waits that
// leave the blocking pool free.
#include "template_package_broker/execution/template_execution.h"

#include "template_package_broker/installed/installed_tree.h"
#include "local_template_fixture.h"

#include <gtest/gtest.h>

namespace execution_request_test {

using namespace local_template_fixture;
namespace execution = template_package_broker::execution;
using namespace std::chrono_literals;

// The prefix is followed by 32 hex digits in mixed case on purpose: both cases are accepted, and
// the reply must echo the id exactly as it was sent.
constexpr char const* EXEC_ID = "texec_0123456789ABCDEF0123456789abcdef";

// Builds a request that is valid in its envelope, so a test spoils exactly one thing by passing a
// bad argument or by changing or erasing a key of the returned object.
Json execution_request(std::string const& operation, Json params = Json::object(), std::string const& id = EXEC_ID)
{
    return { { "type", "control" }, { "name", "template.execution.request" }, { "requestId", id },
        { "operation", operation }, { "profileId", USER }, { "companyId", COMPANY }, { "params", std::move(params) } };
}

// Both defaults match those of execution_request(), so a plain call cancels the plain request;
// passing another profile gives a cancel from someone who did not make it.
Json execution_cancel(std::string const& profile = USER, std::string const& id = EXEC_ID)
{
    return { { "type", "control" }, { "name", "template.execution.cancel" }, { "requestId", id }, { "profileId", profile },
        { "companyId", COMPANY } };
}

// Frames enter through send() and answers come out through next_frame() or next_line(). The
// running requests live behind execution::requests(), outside the fixture, so each test has to let
// them drain or the next one would start with leftovers.
class ExecutionRequestTest : public LocalTemplateTest {
protected:
    // The base goes first because install() uses its broker and Gateway state. The handlers are in
    // place before the child starts, and 20 seconds is long enough that the limit does not decide
    // the outcome of an ordinary test.
    void SetUp() override
    {
        LocalTemplateTest::SetUp();
        install(20s);
        start_child();
    }
    void TearDown() override
    {
        // Waits before the base takes its parts down, because the execution handlers were given
        // m_broker and a worker may still be using it.
        EXPECT_TRUE(test_support::wait_until([] { return running_count() == 0; })) << "every worker ended";
        LocalTemplateTest::TearDown();
    }

    // May be called again within a test: it builds a fresh handler set and puts it in place of the
    // earlier one, which is how a test gets shorter limits than those of SetUp().
    void install(std::chrono::milliseconds limit, std::chrono::milliseconds control_limit = 20s)
    {
        gateway_runtime::GatewayControlHandlers handlers;
        broker::install_template_control_handlers(handlers);
        execution::install_template_execution_handlers(
            handlers, { .broker = m_broker, .time_limit = limit, .control_reply_limit = control_limit });
        m_state->set_control_handlers(std::move(handlers));
    }
    // Hands the frame over as if the process with this pid had written it. The default is the
    // current child; another pid plays a process whose requests are not accepted.
    void send(Json frame, std::uint32_t pid = GATEWAY_PID)
    {
        gateway_runtime::emit_gateway_observed_frame(m_gateway, pid, std::move(frame));
    }
    static std::size_t running_count()
    {
        // If the locked access yields no value, 99 stands in for the count, so a wait for zero
        // fails instead of passing by mistake.
        return execution::requests().with_locked([](auto& running) { return running.size(); }).value_or(99);
    }
    // After every worker ended: the queue holds nothing, and nothing went to the interface.
    void expect_silence()
    {
        // The wait has to come first: a worker still running could queue a line just after the
        // queue was found empty.
        EXPECT_TRUE(test_support::wait_until([] { return running_count() == 0; }));
        EXPECT_TRUE(nothing_queued());
        EXPECT_TRUE(m_app.events().empty());
    }
    // Plays the Gateway's side of the one question a build asks, with a passing answer. The
    // question is returned because its params name the work folder, which a caller may want to
    // check afterwards.
    Json answer_validation()
    {
        auto const validate = next_frame();
        EXPECT_EQ(validate["name"], "template.authoring.validate");
        reply(validate, { { "ok", true }, { "result", { { "existingSkills", Json::object() } } } });
        return validate;
    }
    // Computed from the folder at each call, so the template has to be written first, and a later
    // change to it would give another digest.
    std::string tree_digest(std::string const& id) { return broker::installed_tree_digest(m_root / id).value_or(""); }
};

TEST_F(ExecutionRequestTest, CapabilitiesGetExactlyOneResultLine)
{
    send(execution_request("capabilities"));
    // Compared as raw text rather than parsed JSON, so the sorted key order, the absence of extra
    // fields and the letter case of the id are all checked.
    EXPECT_EQ(next_line(),
        R"({"data":{"templatePackageFormats":[1,2]},"name":"template.execution.result","ok":true,)"
        R"("requestId":"texec_0123456789ABCDEF0123456789abcdef","type":"control"})");
    expect_silence();
}

TEST_F(ExecutionRequestTest, MalformedRequestsAreConsumedWithoutAReply)
{
    // Each frame has one flaw: an operation in the wrong case, 31 digits instead of 32, a prefix
    // in capitals, a last digit that is not hex, and a cancel for a request that is not running.
    std::vector<Json> const dropped = {
        execution_request("Verify"),
        execution_request("capabilities", Json::object(), "texec_0123456789abcdef0123456789abcde"),
        execution_request("capabilities", Json::object(), "TEXEC_0123456789abcdef0123456789abcdef"),
        execution_request("capabilities", Json::object(), "texec_0123456789abcdef0123456789abcdeg"),
        execution_cancel(),
    };
    for (auto const& frame : dropped)
        send(frame);
    auto no_id = execution_request("capabilities");
    no_id.erase("requestId");
    send(no_id);
    // This frame is well formed; the sender's pid is the only reason it is dropped.
    send(execution_request("capabilities"), GATEWAY_PID + 1); // not the current child
    expect_silence();
}

TEST_F(ExecutionRequestTest, IdentityAndTemplateRefusalsAreReducedToTheirCodes)
{
    // The template really exists, so the rows that name it are refused for their own flaw and not
    // for a missing folder.
    write_authored("mine");
    struct Case {
        std::string name;
        Json frame;
        std::string code;
    };
    auto other_company = execution_request("capabilities");
    other_company["companyId"] = "c2";
    auto numeric_profile = execution_request("capabilities");
    numeric_profile["profileId"] = 1;
    auto no_company = execution_request("inspect", { { "templateId", "mine" } });
    no_company.erase("companyId");
    // The "no company" row names an existing template and still gets the identity code. The
    // template rows share one code, so the requester cannot tell a forbidden name from an absent
    // folder or a missing parameter.
    std::vector<Case> const cases = {
        { "other company", other_company, "template.package.identity_changed" },
        { "numeric profile", numeric_profile, "template.package.identity_changed" },
        { "no company", no_company, "template.package.identity_changed" },
        { "device name", execution_request("inspect", { { "templateId", "con" } }), "template.package.prepare_failed" },
        { "no folder", execution_request("inspect", { { "templateId", "absent" } }), "template.package.prepare_failed" },
        { "verify without digest", execution_request("verify", { { "templateId", "mine" } }), "template.package.prepare_failed" },
        { "stage without dependency", execution_request("stage-connector", { { "templateId", "mine" },
                                         { "expectedTreeDigest", tree_digest("mine") } }), "template.package.prepare_failed" },
    };
    // The rows share one request id, so each is answered before the next is sent; a duplicate of a
    // running request would get no line at all.
    for (auto const& [name, frame, code] : cases) {
        send(frame);
        auto const result = next_frame();
        EXPECT_EQ(result["ok"], false) << name;
        // The whole error object is compared, so a message or a path added beside the code would
        // fail the test.
        EXPECT_EQ(result["error"], (Json { { "code", code } })) << name;
        EXPECT_FALSE(result.contains("data")) << name;
    }
    expect_silence();
}

TEST_F(ExecutionRequestTest, InspectAnswersTheRecordAndVerifyLeavesNothingBehind)
{
    write_authored("mine");
    send(execution_request("inspect", { { "templateId", "mine" } }));
    auto const line = next_line();
    // Parsed with the order-keeping type, because the default one sorts its keys and could not
    // show that "state" comes first.
    auto const data = OrderedJson::parse(line)["data"];
    EXPECT_EQ(data.size(), 20U);
    EXPECT_EQ(data.begin().key(), "state");
    EXPECT_EQ(data["state"], "complete");
    EXPECT_EQ(data["treeDigest"], tree_digest("mine"));

    send(execution_request("verify", { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") } }));
    auto const validate = answer_validation();
    // The work folder has to be taken from the validation request, as the final answer carries
    // nothing but the verified flag.
    auto const work = validate["params"]["operationRoot"].get<std::string>();
    EXPECT_EQ(next_frame()["data"], (Json { { "verified", true } }));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(managed_count(), 0U);
    EXPECT_TRUE(names_in(*broker::managed_staging_root()).empty());
    expect_silence();
}

TEST_F(ExecutionRequestTest, PrepareRefusesATakenOrInvalidSnapshotAfterTheBuild)
{
    write_authored("mine");
    auto const taken = broker_home() / "snapshots" / "snap-1";
    test_support::write_file(taken / "kept.txt", "kept");
    // One id is already taken and the other, at 129 characters, is invalid. Both requests still
    // reach validation, so the snapshot is refused only after the build, which must then leave no
    // managed package.
    for (auto const& snapshot : { std::string("snap-1"), std::string(129, 's') }) {
        send(execution_request("prepare", { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") },
                                             { "snapshotId", snapshot } }));
        answer_validation();
        EXPECT_EQ(next_frame()["error"]["code"], "template.package.prepare_failed") << snapshot;
        EXPECT_EQ(managed_count(), 0U) << snapshot;
    }
    EXPECT_EQ(test_support::file_text(taken / "kept.txt"), "kept");
    EXPECT_EQ(names_in(broker_home() / "snapshots"), std::vector<std::string> { "snap-1" });

    // A free snapshot id gets its frozen copy, kept with its never-expiring reference.
    send(execution_request("prepare", { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") },
                                         { "snapshotId", "snap-2" } }));
    answer_validation();
    auto const prepared = next_frame();
    EXPECT_TRUE(broker::is_opaque_ref("mpr", prepared["data"].value("managedPackageRef", ""))) << prepared;
    EXPECT_EQ(managed_count(), 1U);
    EXPECT_EQ(names_in(broker_home() / "snapshots"), (std::vector<std::string> { "snap-1", "snap-2" }));
    expect_silence();
}

TEST_F(ExecutionRequestTest, OnlyTheRequestersCancelStopsARequest)
{
    write_authored("mine");
    auto const verify = execution_request("verify", { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") } });
    send(verify);
    // Receiving this frame shows that the request is running and waiting, so the duplicate and the
    // foreign cancel below surely meet it alive.
    auto const validate = next_frame();
    send(verify); // a duplicate while the first runs
    send(execution_cancel("u2"));
    reply(validate, { { "ok", true }, { "result", { { "existingSkills", Json::object() } } } });
    EXPECT_EQ(next_frame()["data"], (Json { { "verified", true } }));
    expect_silence();

    send(verify); // the same identifier again, once the first was answered
    auto const second = next_frame();
    // Sent before the validation answer, so the build finds the cancel when it resumes: even a
    // passing validation must end as cancelled.
    send(execution_cancel());
    reply(second, { { "ok", true }, { "result", { { "existingSkills", Json::object() } } } });
    EXPECT_EQ(next_frame()["error"], (Json { { "code", "template.package.cancelled" } }));
    EXPECT_EQ(managed_count(), 0U);
    expect_silence();
}

TEST_F(ExecutionRequestTest, AGatewayThatEndsMidRequestGetsNoReply)
{
    write_authored("mine");
    send(execution_request("verify", { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") } }));
    auto const validate = next_frame();
    // The cancel comes before the next child is marked ready, so the request is already cancelled
    // when the port has a new process that its answer must not reach.
    m_state->control_handlers()->cancel_executions(GATEWAY_PID);
    m_state->mark_ready(GATEWAY_PID + 1, "node", "gateway.js"); // the supervisor's next child
    reply(validate, { { "ok", true }, { "result", { { "existingSkills", Json::object() } } } }, GATEWAY_PID + 1);
    // The build goes on and sees the cancel; its reply finds another child and is dropped.
    expect_silence();
}

TEST_F(ExecutionRequestTest, TheTimeLimitCancelsARequestThatWaits)
{
    // Replaces the limits from SetUp(). The 100 ms for the whole request run out before the 300 ms
    // for a control reply, so the request ends while it is still waiting for validation.
    install(100ms, 300ms);
    write_authored("mine");
    send(execution_request("verify", { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") } }));
    (void)next_frame(); // the validation request, never answered
    EXPECT_EQ(next_frame()["error"], (Json { { "code", "template.package.cancelled" } }));
    expect_silence();
}

// More requests than the blocking pool has workers, all waiting for a Gateway that does not answer: file work
// posted meanwhile still runs at once, because the waits hold no blocking worker.
TEST_F(ExecutionRequestTest, RequestsWaitingOnTheGatewayLeaveTheBlockingPoolFree)
{
    constexpr int WAITING = 70; // more than the pool's 64 workers
    write_authored("mine");
    auto const params = Json { { "templateId", "mine" }, { "expectedTreeDigest", tree_digest("mine") } };
    std::vector<Json> validations;
    for (int at = 0; at < WAITING; ++at) {
        char id[64];
        // Zero-padding gives 32 hex digits, so 10 becomes 31 zeros and an "a". The ids must
        // differ, since a repeated one would be dropped and no validation frame would follow.
        std::snprintf(id, sizeof id, "texec_%032x", at);
        send(execution_request("verify", params, id));
        // Taking each validation frame before sending the next request makes sure that all 70 are
        // waiting when the file work is posted.
        validations.push_back(next_frame());
        ASSERT_EQ(validations.back()["name"], "template.authoring.validate");
    }

    std::atomic<bool> ran = false;
    m_app.runtime().spawn_blocking([&ran] { ran = true; });
    // Two seconds is far below the 20-second limits: if the waits held the workers, the task could
    // not start until some of them timed out, and this check would fail.
    EXPECT_TRUE(test_support::wait_until([&] { return ran.load(); }, 2s)) << "file work waited for the Gateway";

    for (auto const& validation : validations)
        reply(validation, { { "ok", false }, { "error", { { "code", "template.package.stage_failed" } } } });
    for (int at = 0; at < WAITING; ++at)
        EXPECT_EQ(next_frame()["ok"], false);
    // The task writes to a local variable by reference, so the test waits for it once more in case
    // the first wait ran out.
    EXPECT_TRUE(test_support::wait_until([&] { return ran.load(); }));
    expect_silence();
}

} // namespace execution_request_test
