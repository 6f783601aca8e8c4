// The Gateway's verification of a connector package against an in-process Gateway: the two frames it queues, the
// reply forms it accepts or refuses, the digest comparison, its limit, cancellation, and replies for nobody.
#include "template_package_broker/connectors/connector_verification.h"

#include "connector_gateway_fixture.h"
#include "support/file_text.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"

#include <regex>

namespace connector_test {

namespace {

// The three codes separate the outcomes: a reply arrived but was an error or not in the accepted
// form; no usable reply could be had at all; or the reply was well formed and named another
// digest.
constexpr auto VERIFY_FAILED = "template.package.connector_verify_failed";
constexpr auto VERIFIER_UNAVAILABLE = "template.package.connector_verifier_unavailable";
constexpr auto DIGEST_MISMATCH = "template.package.digest_mismatch";

// The hexadecimal digits of a digest text, without "sha256:".
std::string verification_hex(std::string const& digest) { return digest.substr(7); }

// Callers pass only the hexadecimal digits, so the "sha256:" prefix stays in lower case and the
// case of the digits is the only thing a row changes. The cast to `unsigned char` is needed
// because `std::toupper` is undefined for negative values.
std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The command identifier is what pairs a reply with its waiting call, so it must be the one taken
// from the queued command.
Json verification_result(std::string const& command_id, Json payload)
{
    return { { "type", "result" }, { "commandId", command_id }, { "payload", std::move(payload) } };
}

// The outer `ok` belongs to the command and the inner one to the verification; both must be true.
// The digest is expected as bare digits.
Json digest_payload(Json digest) { return { { "ok", true }, { "data", { { "ok", true }, { "packageDigest", std::move(digest) } } } }; }

// Each test starts a verification on a worker thread, takes its two frames on the test thread and
// routes a reply of its choice.
class ConnectorVerificationTest : public ConnectorGatewayTest {
protected:
    void SetUp() override
    {
        ConnectorGatewayTest::SetUp();
        m_package = m_files.path() / "package.kelvo-connector";
        test_support::write_file(m_package, "connector bytes");
        // The true digest of the file, in the prefixed form that callers pass as the expected
        // value.
        m_digest = broker::sha256_digest("connector bytes");
    }

    // `expected` is moved into the task, which may run on after this function returns. The call
    // blocks its thread until a reply, the limit or a cancellation, hence the separate thread.
    std::future<VoidOutcome> verify(std::string expected, std::chrono::milliseconds limit = 20s)
    {
        return std::async(std::launch::async, [this, expected = std::move(expected), limit] {
            return broker::verify_connector_through(gateway(limit), m_package, expected);
        });
    }

    // The source reference frame and then the verify command; the command's identifier.
    std::string take_offer()
    {
        auto const offer = next_frame();
        EXPECT_EQ(offer.value("name", ""), "package.source_ref") << offer;
        auto const command = next_frame();
        EXPECT_EQ(command["payload"]["params"], Json({ { "sourceFileRef", offer.value("ref", "") } })) << command;
        return command.value("commandId", "");
    }

    test_support::TempDir m_files { "kelvo-connector-files" };
    std::filesystem::path m_package;
    std::string m_digest;
};

} // namespace

// Being equal is not enough: three rows pass the same text on both sides and must still fail,
// because each side has to be "sha256:" followed by 64 lower-case digits.
TEST(RequireConnectorDigest, AcceptsOnlyTheExactLowerCaseForm)
{
    auto const digest = broker::sha256_digest("x");
    struct Case {
        char const* name;
        std::string actual;
        std::string expected;
        bool same;
    };
    // A full digest has 7 + 64 = 71 characters, so `substr(0, 70)` leaves 63 digits.
    for (auto const& row : std::vector<Case> {
             { "equal", digest, digest, true },
             { "upper-case actual", "sha256:" + upper(verification_hex(digest)), digest, false },
             { "upper-case expected", digest, "sha256:" + upper(verification_hex(digest)), false },
             { "no prefix", verification_hex(digest), verification_hex(digest), false },
             { "63 digits", digest.substr(0, 70), digest.substr(0, 70), false },
             { "another digest", broker::sha256_digest("y"), digest, false },
             { "not hexadecimal", "sha256:" + std::string(64, 'g'), "sha256:" + std::string(64, 'g'), false },
         }) {
        SCOPED_TRACE(row.name);
        auto const outcome = broker::require_connector_digest(row.actual, row.expected);
        EXPECT_EQ(outcome, row.same ? VoidOutcome() : VoidOutcome(std::unexpected(DIGEST_MISMATCH)));
    }
}

TEST_F(ConnectorVerificationTest, OffersTheFileThenVerifiesItUnderAFreshIdentifier)
{
    // Without a child the queue refuses frames, so this must come before the verification starts.
    start_child();
    auto pending = verify(m_digest);
    auto const offer = next_frame();
    EXPECT_EQ(offer.value("type", ""), "control");
    EXPECT_EQ(offer.value("path", ""), m_package.string());
    auto const command = next_frame();
    auto const id = command.value("commandId", "");
    // The fixed part names the purpose, and the 32 random digits keep calls running at the same
    // time apart.
    EXPECT_TRUE(std::regex_match(id, std::regex("^cmd_template_connector_verify_verify_[0-9a-f]{32}$"))) << id;
    EXPECT_EQ(command["payload"]["name"], "connector.package.verify");
    EXPECT_EQ(command["payload"]["params"], Json({ { "sourceFileRef", offer["ref"] } }));

    // The event carries the right identifier, so only its type can keep it from ending the wait.
    route({ { "type", "event" }, { "commandId", id }, { "payload", { { "name", "progress" } } } });
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "an event is no reply";
    route(verification_result(id, digest_payload(verification_hex(m_digest))));
    EXPECT_EQ(pending.get(), VoidOutcome());

    route(verification_result(id, digest_payload(verification_hex(m_digest)))); // repeated: nobody waits
}

TEST_F(ConnectorVerificationTest, RefusesEveryReplyButTheExactForm)
{
    start_child();
    auto const hex = verification_hex(m_digest);
    struct Case {
        char const* name;
        // A function rather than a ready frame, because the identifier is known only once the
        // command has been taken from the queue.
        std::function<Json(std::string const&)> reply;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "upper-case digits", [&](auto const& id) { return verification_result(id, digest_payload(upper(hex))); }, VERIFY_FAILED },
        { "already prefixed", [&](auto const& id) { return verification_result(id, digest_payload(m_digest)); }, VERIFY_FAILED },
        { "ok as a string",
            [&](auto const& id) {
                // Starting from a valid payload and spoiling one field makes sure that this field
                // alone causes the refusal.
                auto payload = digest_payload(hex);
                payload["ok"] = "true";
                return verification_result(id, payload);
            },
            VERIFY_FAILED },
        { "data not ok",
            [&](auto const& id) {
                auto payload = digest_payload(hex);
                // The command succeeded but the verification did not; the correct digest beside it
                // must not count.
                payload["data"]["ok"] = false;
                return verification_result(id, payload);
            },
            VERIFY_FAILED },
        { "no digest", [&](auto const& id) { return verification_result(id, { { "ok", true }, { "data", { { "ok", true } } } }); }, VERIFY_FAILED },
        { "no payload", [&](auto const& id) { return Json { { "type", "result" }, { "commandId", id } }; }, VERIFY_FAILED },
        { "an error frame",
            [&](auto const& id) {
                return Json { { "type", "error" }, { "commandId", id }, { "error", { { "code", "bad" } } } };
            },
            VERIFY_FAILED },
        { "another file's digest",
            [&](auto const& id) { return verification_result(id, digest_payload(verification_hex(broker::sha256_digest("other")))); },
            DIGEST_MISMATCH },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Every row starts its own verification, since the first reply, good or bad, ends the
        // wait.
        auto pending = verify(m_digest);
        route(row.reply(take_offer()));
        EXPECT_EQ(pending.get(), VoidOutcome(std::unexpected(row.error)));
    }
    // The reply is in the accepted form this time, so the error is a mismatch and not a failed
    // verification.
    auto upper_expected = verify("sha256:" + upper(hex));
    route(verification_result(take_offer(), digest_payload(hex)));
    EXPECT_EQ(upper_expected.get(), VoidOutcome(std::unexpected(DIGEST_MISMATCH))) << "the expected digest is not normalised";
}

TEST_F(ConnectorVerificationTest, TwoAtOnceGetTheirOwnReplies)
{
    start_child();
    auto first = verify(m_digest);
    auto const first_id = take_offer();
    // Both calls offer the same file, yet this one expects another digest and succeeds: the reply
    // is compared with the caller's expected value, not with a hash of the file made here.
    auto second = verify(broker::sha256_digest("other"));
    auto const second_id = take_offer();
    ASSERT_NE(first_id, second_id);
    // The replies come in reverse order. If they were handed out by arrival instead of by
    // identifier, each call would receive the other's digest and both would report a mismatch.
    route(verification_result(second_id, digest_payload(verification_hex(broker::sha256_digest("other")))));
    route(verification_result(first_id, digest_payload(verification_hex(m_digest))));
    EXPECT_EQ(first.get(), VoidOutcome());
    EXPECT_EQ(second.get(), VoidOutcome());
}

TEST_F(ConnectorVerificationTest, WithoutAGatewayItAnswersAtOnce)
{
    // Registered but no child: the queue refuses the first frame, and the offering task ends the wait.
    auto pending = verify(m_digest);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "no wait for the 20 s limit";
    EXPECT_EQ(pending.get(), VoidOutcome(std::unexpected(VERIFIER_UNAVAILABLE)));

    // With a null state or runtime the function returns without waiting, so it can be called on
    // the test thread.
    EXPECT_EQ(broker::verify_connector_through({ nullptr, &m_shell.runtime() }, m_package, m_digest),
        VoidOutcome(std::unexpected(VERIFIER_UNAVAILABLE)));
    EXPECT_EQ(broker::verify_connector_through({ m_state, nullptr }, m_package, m_digest),
        VoidOutcome(std::unexpected(VERIFIER_UNAVAILABLE)));

    // From here on a child is running, so only the missing file can explain the error.
    start_child();
    auto missing = std::async(std::launch::async, [this] {
        return broker::verify_connector_through(gateway(), m_files.path() / "gone.kelvo-connector", m_digest);
    });
    EXPECT_EQ(missing.get(), VoidOutcome(std::unexpected(VERIFIER_UNAVAILABLE)));
    EXPECT_FALSE(queued_frame()) << "a file that cannot be offered sends nothing";
}

TEST_F(ConnectorVerificationTest, AShortLimitGivesUpAndTheLateReplyIsDropped)
{
    start_child();
    // The test sends no reply before the 30 ms are over, so the limit is what ends the wait.
    auto pending = verify(m_digest, 30ms);
    auto const id = take_offer();
    EXPECT_EQ(pending.get(), VoidOutcome(std::unexpected(VERIFIER_UNAVAILABLE)));
    route(verification_result(id, digest_payload(verification_hex(m_digest))));
    // The waiter was removed when the limit passed, and the late reply neither revived it nor left
    // a new entry.
    EXPECT_EQ(broker::connectors::connector_verification_waiters::waiting_count(), 0U);
}

TEST_F(ConnectorVerificationTest, ACancelEndsTheWaitAndAnEarlierOneSendsNothing)
{
    start_child();
    broker::foundation::execution_cancel::Cancellation token;
    auto pending = std::async(std::launch::async, [&] {
        // The scope is entered on the worker thread around the call itself, while the test keeps
        // the token and cancels from outside.
        return broker::foundation::execution_cancel::scope(token, [&] { return broker::verify_connector_through(gateway(), m_package, m_digest); });
    });
    auto const id = take_offer();
    // Both frames are already out at this point, so the cancellation reaches a call that is
    // waiting for its reply.
    token.cancel();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), VoidOutcome(std::unexpected("template.package.cancelled")));
    route(verification_result(id, digest_payload(verification_hex(m_digest)))); // too late: dropped

    broker::foundation::execution_cancel::Cancellation cancelled;
    cancelled.cancel();
    // The token is cancelled before the call, and child and file are both in order, so the empty
    // queue shows that cancellation is checked before anything is offered.
    auto const before = broker::foundation::execution_cancel::scope(
        cancelled, [&] { return broker::verify_connector_through(gateway(), m_package, m_digest); });
    EXPECT_EQ(before, VoidOutcome(std::unexpected("template.package.cancelled")));
    EXPECT_FALSE(queued_frame());
}

} // namespace connector_test
