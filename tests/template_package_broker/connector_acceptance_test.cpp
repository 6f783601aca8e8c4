// Connector acceptance against an in-process Gateway: which manifests ask nothing, the preview checks in their
// order, the admission's consent rule and the commits it sends, and the identity binding between the exchanges.
#include "template_package_broker/connectors/connector_acceptance.h"

#include "connector_gateway_fixture.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "support/file_text.h"
#include "template_package_broker/foundation/digest.h"

#include <functional>

namespace connector_test {

namespace {

namespace fs = std::filesystem;

// The code expected both for a manifest that cannot be used and for a named dependency that is not
// a connector.
constexpr auto MANIFEST_INVALID = "template.package.manifest_invalid";

// All flags start as false, so {} stands for a package that needs no consent and a test names just
// the flag it turns on.
struct Consent {
    bool publisher = false, code = false, http = false;
};

// Writes all three members, the false ones too. The same text serves as requiredConsent in a
// preview and as the consent expected in a commit, and the commit is compared as a whole object,
// so a member left out here would fail that comparison.
Json consent_json(Consent const& consent)
{
    return { { "acceptUnverifiedPublisher", consent.publisher }, { "acceptExecutableCode", consent.code },
        { "acceptInsecureHttp", consent.http } };
}

// The preview result an honest Gateway gives for a package of these bytes.
Json acceptance_preview(std::string const& bytes, Consent const& consent, bool accepted = false)
{
    // The preview carries the digest without its first seven characters, the prefix, while
    // expectedPackageDigest in the requests keeps it. The plan id is built from the bytes, so
    // package "two" gets "plan_two" and a commit can be traced back to its preview.
    return { { "ok", true }, { "packageDigest", broker::sha256_digest(bytes).substr(7) },
        { "acceptancePlanId", "plan_" + bytes }, { "requiredConsent", consent_json(consent) }, { "accepted", accepted },
        { "displayName", "Calendar" } };
}

// What the fake Gateway of a test answers to one control request (null: no answer at all).
using ControlAnswer = std::function<Json(Json const& request)>;

// The broker call runs on a second thread while the test thread plays the Gateway: it takes each
// queued frame, records it and answers it. Only the test thread touches m_requests, so it needs no
// lock.
class ConnectorAcceptanceTest : public ConnectorGatewayTest {
protected:
    // The base set-up comes first, since the sign-in and the child build on it. Each test thus
    // starts signed in with a running child, and a test of another state changes it from there.
    void SetUp() override
    {
        ConnectorGatewayTest::SetUp();
        sign_in();
        start_child();
    }

    // A template folder whose manifest lists connectors with these package bytes (one dependency each).
    fs::path template_with(std::vector<std::string> const& packages, Json extra = Json::array())
    {
        // The counter gives t1, t2 and so on, so a test can hold several templates side by side
        // without one overwriting another.
        auto const folder = m_templates.path() / ("t" + std::to_string(++m_folders));
        Json dependencies = Json::array();
        // The position makes the id, so the first package is dep_connector_c0 whatever its bytes
        // are. A later test removes a package file by that id.
        for (std::size_t i = 0; i < packages.size(); ++i) {
            auto const id = "dep_connector_c" + std::to_string(i);
            // The package is plain text, not a real archive. What must agree is the manifest's
            // package_digest, which is taken from these same bytes. The config snapshot is only
            // named in the manifest and not written, and acceptance is expected to succeed without
            // it.
            test_support::write_file(folder / "dependencies" / id / "package.kelvo-connector", packages[i]);
            dependencies.push_back({ { "id", id }, { "kind", "connector" }, { "display_name", "C" },
                { "package_digest", broker::sha256_digest(packages[i]) },
                { "config_snapshot_path", "dependencies/" + id + "/config.snapshot.json" },
                { "config_snapshot_digest", broker::sha256_digest("{}") } });
        }
        // Extra entries are appended as they are, after the connectors, so a test can list another
        // kind or an incomplete entry.
        for (auto const& entry : extra)
            dependencies.push_back(entry);
        test_support::write_file(folder / "template-dependencies.json",
            Json { { "schema_version", 1 }, { "dependencies", dependencies } }.dump());
        return folder;
    }

    // Runs the acceptance while answering each control request it sends; the requests in order (source
    // references left out).
    VoidOutcome accept(fs::path const& folder, bool allow, ControlAnswer const& answer,
        std::optional<std::string> dependency = std::nullopt)
    {
        // The list holds the requests of one call only, so the indexes and counts in the tests
        // start at zero again after each accept.
        m_requests.clear();
        // The launch policy matters: a deferred task would never start under wait_for, which would
        // keep reporting it as deferred, and the loop below would not end. The captured references
        // stay valid because get() is reached before this method returns.
        auto pending = std::async(std::launch::async, [&] {
            return broker::accept_connectors_through(gateway(), folder, allow, dependency);
        });
        // Each round waits up to a millisecond for the acceptance to end and then looks for one
        // frame. The loop stops when the broker call returns, not after a number of requests, so a
        // surplus request is recorded as well.
        while (pending.wait_for(1ms) != std::future_status::ready) {
            // An empty queue is normal here and just leads to another round. Source reference
            // requests are neither recorded nor answered by this loop.
            auto const frame = queued_frame();
            if (!frame || frame->value("name", "") == "package.source_ref")
                continue;
            // Recorded before the answer is asked for, so a request that gets no reply still
            // counts as sent.
            m_requests.push_back(*frame);
            auto reply = answer(*frame);
            // A null reply sends nothing from here. The answer function may have routed a frame of
            // its own, as the gateway error case does, and a second answer would then be one too
            // many.
            if (!reply.is_null())
                answer_control(*frame, std::move(reply));
        }
        return pending.get();
    }

    // The names in sending order. Comparing the whole list shows that the expected requests were
    // sent and also that nothing followed them.
    [[nodiscard]] std::vector<std::string> request_names() const
    {
        std::vector<std::string> names;
        for (auto const& request : m_requests)
            names.push_back(request.value("name", ""));
        return names;
    }

    test_support::TempDir m_templates { "kelvo-connector-templates" };
    // The number of the last folder made; it is raised before use, so the first one is t1.
    int m_folders = 0;
    // The control requests of the latest accept call.
    std::vector<Json> m_requests;
};

// Previews from the table, in order; every commit accepted.
ControlAnswer previews_then_commits(std::vector<Json> previews)
{
    // The position is shared by all copies of the function and moves on across calls. A table that
    // has been used once is therefore spent, and a second run needs a new one.
    auto next = std::make_shared<std::size_t>(0);
    return [previews = std::move(previews), next](Json const& request) -> Json {
        // A commit is accepted whatever its plan and does not advance the table, so previews and
        // commits may come in any mixture.
        if (request.value("name", "") == "template.connector.acceptance.commit")
            return { { "ok", true }, { "accepted", true } };
        // Past the end the last preview repeats: three previews are read at 0, 1, 2 and then 2
        // again, and a single one answers every preview request. The table must hold at least one
        // entry, or at() throws.
        return previews.at(std::min((*next)++, previews.size() - 1));
    };
}

} // namespace

TEST_F(ConnectorAcceptanceTest, FoldersWithoutConnectorsAskTheGatewayNothing)
{
    // The folder exists but has no manifest, which counts as having no connectors and not as an
    // invalid template.
    auto const none = m_templates.path() / "bare";
    fs::create_directories(none);
    EXPECT_EQ(accept(none, false, previews_then_commits({ Json() })), VoidOutcome());
    auto const skills_only = template_with({}, Json::array({ { { "id", "dep_skill_s" }, { "kind", "skill" }, { "display_name", "S" } } }));
    EXPECT_EQ(accept(skills_only, false, previews_then_commits({ Json() })), VoidOutcome());
    EXPECT_TRUE(m_requests.empty());
    // The same folder passed a moment ago because its skill was skipped. Asking for that skill by
    // id turns it into an error, even though the entry exists.
    EXPECT_EQ(accept(skills_only, false, previews_then_commits({ Json() }), "dep_skill_s"),
        VoidOutcome(std::unexpected(MANIFEST_INVALID)))
        << "a named dependency must be a connector";
}

TEST_F(ConnectorAcceptanceTest, AManifestThatCannotBeTrustedIsInvalid)
{
    auto const manifest_of = [](fs::path const& folder) { return folder / "template-dependencies.json"; };
    auto const exact = template_with({});
    // A valid manifest without dependencies. Padding it with spaces keeps it valid JSON, so only
    // its size can decide the outcome: body.size() plus the padding is exactly the limit here and
    // one more in the first case below.
    auto const body = test_support::file_text(manifest_of(exact));
    test_support::write_file(manifest_of(exact), body + std::string(broker::MAX_DEPENDENCY_MANIFEST_BYTES - body.size(), ' '));
    EXPECT_EQ(accept(exact, false, previews_then_commits({ Json() })), VoidOutcome()) << "exactly 1 MiB is read";

    struct Case {
        char const* name;
        // Receives a fresh, valid template folder and damages it in one way.
        std::function<void(fs::path const& folder)> spoil;
    };
    std::vector<Case> const cases = {
        { "one byte past 1 MiB",
            [&](fs::path const& folder) {
                test_support::write_file(manifest_of(folder), body + std::string(broker::MAX_DEPENDENCY_MANIFEST_BYTES + 1 - body.size(), ' '));
            } },
        { "a link to a manifest",
            [&](fs::path const& folder) {
                // The link leads to a manifest that is itself valid, so the refusal comes from the
                // link and not from what it points to.
                fs::rename(manifest_of(folder), folder / "real.json");
                fs::create_symlink("real.json", manifest_of(folder));
            } },
        { "a folder of that name",
            [&](fs::path const& folder) {
                // The file has to go first, because a directory cannot be created over it.
                fs::remove(manifest_of(folder));
                fs::create_directory(manifest_of(folder));
            } },
        { "the template path is a file",
            [&](fs::path const& folder) {
                fs::remove_all(folder);
                test_support::write_file(folder, "x");
            } },
        { "not a manifest", [&](fs::path const& folder) { test_support::write_file(manifest_of(folder), R"({"schema_version":1})"); } },
        { "a connector without its digest",
            [&](fs::path const& folder) {
                // An entry with just these three members passes for a skill in the test above; as
                // a connector it is refused.
                test_support::write_file(manifest_of(folder),
                    R"({"schema_version":1,"dependencies":[{"id":"dep_connector_a","kind":"connector","display_name":"A"}]})");
            } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const folder = template_with({});
        row.spoil(folder);
        // Consent is allowed here, so a missing confirmation cannot be the reason for the refusal.
        EXPECT_EQ(accept(folder, true, previews_then_commits({ Json() })), VoidOutcome(std::unexpected(MANIFEST_INVALID)));
    }
    EXPECT_TRUE(m_requests.empty());
}

TEST_F(ConnectorAcceptanceTest, ConsentIsCommittedOnlyWhereNeededAndOnlyWhenAllowed)
{
    auto const folder = template_with({ "one", "two", "three" });
    // The three packages cover the consent rule: "one" needs no consent, "two" needs consent for
    // code and is not accepted yet, and "three" needs consent but has been accepted before. Only
    // "two" is left to commit.
    auto const previews = previews_then_commits({ acceptance_preview("one", {}), acceptance_preview("two", { .code = true }),
        acceptance_preview("three", { .publisher = true }, true) });
    std::vector<std::string> const three_previews(3, "template.connector.acceptance.preview");

    // The refusal comes after all three previews, although the second one already shows that
    // consent is needed.
    EXPECT_EQ(accept(folder, false, previews), VoidOutcome(std::unexpected("template.package.connector_confirmation_required")));
    EXPECT_EQ(request_names(), three_previews) << "nothing committed";
    // The source reference is made during the run, so it is copied from the request itself. The
    // comparison then checks the digest and that there are no further members.
    EXPECT_EQ(m_requests[1]["params"],
        Json({ { "sourceFileRef", m_requests[1]["params"]["sourceFileRef"] }, { "expectedPackageDigest", broker::sha256_digest("two") } }));

    // The first table stands at position 3 by now and would answer every preview with "three", so
    // the second run gets a new one.
    auto const allowed = previews_then_commits({ acceptance_preview("one", {}), acceptance_preview("two", { .code = true }),
        acceptance_preview("three", { .publisher = true }, true) });
    EXPECT_EQ(accept(folder, true, allowed), VoidOutcome());
    // Three previews and one commit, with the commit last. The references taken below point into
    // m_requests and hold only until the next accept clears it.
    ASSERT_EQ(m_requests.size(), 4U);
    auto const& commit = m_requests[3];
    EXPECT_EQ(commit["name"], "template.connector.acceptance.commit");
    // The commit repeats the source reference and digest of the preview for "two" and adds that
    // preview's plan and the consent it asked for, with the false flags included.
    EXPECT_EQ(commit["params"],
        Json({ { "sourceFileRef", m_requests[1]["params"]["sourceFileRef"] }, { "expectedPackageDigest", broker::sha256_digest("two") },
            { "acceptancePlanId", "plan_two" }, { "consent", consent_json({ .code = true }) } }));

    // Two of these still list a required consent, but accepted outweighs it, so the run succeeds
    // even with consent not allowed.
    auto const accepted = previews_then_commits({ acceptance_preview("one", { .http = true }, true),
        acceptance_preview("two", { .code = true }, true), acceptance_preview("three", {}, true) });
    EXPECT_EQ(accept(folder, false, accepted), VoidOutcome()) << "all accepted: nothing to confirm";

    // Answers by digest and plan instead of by order. Both packages need consent for code, so both
    // are committed, but only "plan_one" is accepted.
    auto const refused = [](Json const& request) -> Json {
        if (request.value("name", "") == "template.connector.acceptance.commit")
            return { { "ok", true }, { "accepted", request["params"]["acceptancePlanId"] == "plan_one" } };
        return acceptance_preview(request["params"]["expectedPackageDigest"] == broker::sha256_digest("one") ? "one" : "two",
            { .code = true });
    };
    auto const two = template_with({ "one", "two" });
    EXPECT_EQ(accept(two, true, refused), VoidOutcome(std::unexpected("template.package.connector_confirmation_failed")));
    // Two previews and two commits.
    EXPECT_EQ(request_names().size(), 4U) << "the first commit stays; the second one failed";
}

TEST_F(ConnectorAcceptanceTest, PreviewResultsAreCheckedInOrder)
{
    auto const folder = template_with({ "pkg" });
    // Starts from a good preview and makes one change, so the error of a row can be traced to that
    // change.
    auto const with = [](std::function<void(Json&)> change) {
        auto preview = acceptance_preview("pkg", { .code = true });
        change(preview);
        return preview;
    };
    struct Case {
        char const* name;
        Json preview;
        std::string error;
    };
    // The rows follow the order of the checks: ok first, then the digest, then the plan, consent
    // and accepted members, each group with its own error. The second row breaks both ok and the
    // digest and must report ok, which shows that ok is looked at before the digest.
    std::vector<Case> const cases = {
        { "ok false", with([](Json& p) { p["ok"] = false; }), "template.package.connector_confirmation_failed" },
        { "ok as a string and no digest", with([](Json& p) { p["ok"] = "true"; p.erase("packageDigest"); }),
            "template.package.connector_confirmation_failed" },
        { "no digest", with([](Json& p) { p.erase("packageDigest"); }), "template.package.digest_mismatch" },
        { "upper-case digest",
            with([](Json& p) {
                // The same digest in another letter case is a mismatch, so the comparison is by
                // exact text. The cast to unsigned char is needed because toupper is undefined for
                // negative values.
                auto digest = p["packageDigest"].get<std::string>();
                for (auto& c : digest)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                p["packageDigest"] = digest;
            }),
            "template.package.digest_mismatch" },
        { "another digest", with([](Json& p) { p["packageDigest"] = broker::sha256_digest("x").substr(7); }),
            "template.package.digest_mismatch" },
        { "no plan", with([](Json& p) { p.erase("acceptancePlanId"); }), "template.package.connector_verify_failed" },
        { "no consent object", with([](Json& p) { p.erase("requiredConsent"); }), "template.package.connector_verify_failed" },
        { "a consent as text", with([](Json& p) { p["requiredConsent"]["acceptInsecureHttp"] = "no"; }),
            "template.package.connector_verify_failed" },
        { "no accepted", with([](Json& p) { p.erase("accepted"); }), "template.package.connector_verify_failed" },
        { "not an object", Json::array(), "template.package.connector_confirmation_failed" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Consent is allowed and the preview asks for it, so a bad preview that slipped through
        // would be followed by a commit, and the list of names below would show it.
        EXPECT_EQ(accept(folder, true, previews_then_commits({ row.preview })), VoidOutcome(std::unexpected(row.error)));
        EXPECT_EQ(request_names(), std::vector<std::string> { "template.connector.acceptance.preview" });
    }
    // Routes a failed result under the id of the waiting request and returns null so that accept
    // adds no second answer. The Gateway's own error code is expected back unchanged.
    auto const gateway_error = [this](Json const& request) {
        route({ { "type", "control" }, { "name", "template.maintenance.result" }, { "requestId", request["requestId"] },
            { "ok", false }, { "error", { { "code", "template.package.maintenance_recovery_required" } } } });
        return Json();
    };
    EXPECT_EQ(accept(folder, true, gateway_error), VoidOutcome(std::unexpected("template.package.maintenance_recovery_required")));
}

TEST_F(ConnectorAcceptanceTest, ASignOutBetweenPreviewsStopsBeforeTheNext)
{
    auto const folder = template_with({ "one", "two" });
    // The sign-out happens before the reply is delivered, while the acceptance is still waiting.
    // The preview itself is good, so only the changed identity can stop the run before package
    // "two".
    auto const sign_out_first = [this](Json const&) {
        sign_out();
        return acceptance_preview("one", { .code = true });
    };
    EXPECT_EQ(accept(folder, true, sign_out_first),
        VoidOutcome(std::unexpected(std::string(mcp_editable_config::NOT_READY_FOR_TEMPLATES))));
    EXPECT_EQ(request_names().size(), 1U);

    // The first half left nobody signed in, so a new user is needed before the switch can be
    // tested. Being signed in as someone else gives a different error from being signed out.
    sign_in("u2", "c1");
    auto const switch_user = [this](Json const&) {
        sign_in("u3", "c1");
        return acceptance_preview("one", { .code = true });
    };
    EXPECT_EQ(accept(folder, true, switch_user), VoidOutcome(std::unexpected("template.package.identity_changed")));
    EXPECT_EQ(request_names().size(), 1U);
}

TEST_F(ConnectorAcceptanceTest, WithoutTheGatewayTheOfferFails)
{
    // Takes away the channel for commands to the child, so no preview can be sent.
    m_state->set_command_tx(std::nullopt);
    auto const folder = template_with({ "pkg" });
    EXPECT_EQ(accept(folder, true, previews_then_commits({ Json() })),
        VoidOutcome(std::unexpected("template.package.connector_verifier_unavailable")));
    // The Gateway is still unreachable, yet the error is now about the file: the package is
    // examined before the missing Gateway is noticed.
    fs::remove(folder / "dependencies" / "dep_connector_c0" / "package.kelvo-connector");
    EXPECT_EQ(accept(folder, true, previews_then_commits({ Json() })), VoidOutcome(std::unexpected("package.not_a_regular_file")));
}

} // namespace connector_test
