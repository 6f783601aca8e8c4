// Authoring recovery: the strict transaction reader, where the instance comes from, and the Gateway request with
// the identity and answer checks around it.

#include "local_template_fixture.h"
#include "template_package_broker/recovery/authoring_recovery.h"

#include <future>

namespace {

namespace fs = std::filesystem;
namespace recovery = template_package_broker::recovery;
using local_template_fixture::outcome_text;

// Starts from a valid transaction and lays the changes over it. A changed key replaces the whole
// value, so passing "bindings" swaps the entire list instead of adding to it.
std::string authoring_transaction_text(Json changes = Json::object())
{
    Json transaction { { "schemaVersion", 1 }, { "state", "prepared" }, { "backup", ".template-authoring-backup-b1" },
        { "bindings", Json::array({ { { "identity", { { "templateInstanceId", "tinst_mine" } } } } }) } };
    transaction.update(changes);
    return transaction.dump();
}

TEST(AuthoringTransactionReader, AcceptsOnlyTheStrictForm)
{
    struct Case {
        char const* name;
        std::string text;
        bool accepted;
    };
    // The backup name is a fixed prefix and a suffix of at most 128 characters: 128 passes, while
    // 129, an empty suffix and a slash are refused. The row with version 1.0 is written as raw
    // text to keep the decimal point, since a number equal to 1 is not enough when it is not an
    // integer.
    std::vector<Case> const cases {
        { "prepared", authoring_transaction_text(), true },
        { "committed", authoring_transaction_text({ { "state", "committed" } }), true },
        { "no bindings", authoring_transaction_text({ { "bindings", Json::array() } }), true },
        { "128-character backup", authoring_transaction_text({ { "backup", ".template-authoring-backup-" + std::string(128, 'a') } }), true },
        { "other state", authoring_transaction_text({ { "state", "rolling" } }), false },
        { "schemaVersion 1.0", R"({"schemaVersion":1.0,"state":"prepared","backup":".template-authoring-backup-b","bindings":[]})", false },
        { "empty backup suffix", authoring_transaction_text({ { "backup", ".template-authoring-backup-" } }), false },
        { "129-character backup", authoring_transaction_text({ { "backup", ".template-authoring-backup-" + std::string(129, 'a') } }), false },
        { "slash in backup", authoring_transaction_text({ { "backup", ".template-authoring-backup-a/b" } }), false },
        { "binding without instance", authoring_transaction_text({ { "bindings", Json::array({ { { "identity", Json::object() } } }) } }), false },
        { "bindings not a list", authoring_transaction_text({ { "bindings", Json::object() } }), false },
        { "not JSON", "{", false },
    };
    for (auto const& c : cases) {
        auto const read = recovery::parse_authoring_transaction(c.text);
        EXPECT_EQ(read.has_value(), c.accepted) << c.name;
        if (!read) {
            // Every kind of bad text gives the same code, so a caller cannot tell broken JSON from
            // a wrong field.
            EXPECT_EQ(read.error(), "template.package.authoring_recovery_required") << c.name;
        }
    }
}

// Prepares an authored template "mine" with a pending transaction and then plays the Gateway for
// the command under test: it takes the frame the command sends and writes the answer.
class AuthoringRecoveryTest : public local_template_fixture::LocalTemplateTest {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the base has to be called explicitly.
        LocalTemplateTest::SetUp();
        start_child();
        m_dir = write_authored("mine");
        test_support::write_file(m_dir / ".template-authoring-transaction.json", authoring_transaction_text());
    }

    // Runs the command and answers its one request with `result` (after `meanwhile`); the request it sent.
    std::string recover(Json result, std::function<void()> meanwhile = {}, std::string file = {})
    {
        // An empty name stands for the transaction file that SetUp wrote.
        if (file.empty())
            file = (m_dir / ".template-authoring-transaction.json").string();
        // The command waits for its answer, so it runs on a thread of its own while this one
        // answers. The async policy matters: a deferred call would not start before get(), and
        // next_frame() would wait for a request that was never sent. The captures by reference
        // hold because get() is reached before this function returns.
        auto pending = std::async(std::launch::async,
            [&] { return recovery::template_package_broker_recover_authoring(environment().control, "mine", file); });
        // Kept in a member so that a test can look at the name and parameters after the command
        // has ended.
        m_request = next_frame();
        // Runs after the request has left and before the answer arrives, so a change made here
        // falls inside the command's wait.
        if (meanwhile)
            meanwhile();
        // The envelope reports success every time, so a refusal has to come from the content of
        // the result or from what happened meanwhile.
        reply(m_request, { { "ok", true }, { "result", std::move(result) } });
        return outcome_text(pending.get());
    }

    static Json confirmed() { return { { "templateId", "mine" }, { "templateInstanceId", "tinst_mine" }, { "recovered", true } }; }

    fs::path m_dir;
    Json m_request;
};

TEST_F(AuthoringRecoveryTest, AsksTheGatewayAndAcceptsOnlyAConfirmingAnswer)
{
    EXPECT_EQ(recover(confirmed()), "ok");
    EXPECT_EQ(m_request["name"], "template.authoring.recover");
    EXPECT_EQ(m_request["params"], Json({ { "templateId", "mine" }, { "templateInstanceId", "tinst_mine" } }));

    // Copies the confirming answer and changes one key, so each refused answer is wrong in a
    // single place.
    auto with = [](char const* key, Json value) {
        auto answer = confirmed();
        answer[key] = std::move(value);
        return answer;
    };
    // The text "true" is refused as well as the boolean false, so the flag has to be a real JSON
    // true. The transaction file is written only in SetUp, which means these repeated runs also
    // depend on the command leaving it in place.
    for (auto const& answer : { with("recovered", "true"), with("recovered", false), with("templateInstanceId", "tinst_other"),
             with("templateId", nullptr) })
        EXPECT_EQ(recover(answer), "template.package.maintenance_recovery_required") << answer.dump();
    // The answer itself is a confirming one, so only the sign-in during the wait can explain the
    // refusal.
    EXPECT_EQ(recover(confirmed(), [] { local_template_fixture::sign_in(2, "u2", "c1"); }),
        "template.package.maintenance_recovery_required")
        << "another identity during the wait";
}

TEST_F(AuthoringRecoveryTest, TheInstanceComesFromTheBackupWhenTheTemplateHasNone)
{
    // With the template's own file gone, the identifier can come only from the backup folder,
    // whose name has to match the "backup" value in the transaction.
    fs::remove(m_dir / "template-instance.json");
    test_support::write_file(m_dir / ".template-authoring-backup-b1" / "template-instance.json", R"({"template_instance_id":"tinst_mine"})");
    EXPECT_EQ(outcome_text(recovery::authoring_recovery_instance(m_dir)), "ok");
    EXPECT_EQ(recovery::authoring_recovery_instance(m_dir).value_or(""), "tinst_mine");
    fs::remove_all(m_dir / ".template-authoring-backup-b1");
    EXPECT_EQ(outcome_text(recovery::authoring_recovery_instance(m_dir)), "template.package.maintenance_recovery_required");
    // A plain file where the backup folder belongs is reported as a conflict, unlike a backup that
    // is simply missing.
    test_support::write_file(m_dir / ".template-authoring-backup-b1", "a file");
    EXPECT_EQ(outcome_text(recovery::authoring_recovery_instance(m_dir)), "template.package.install_conflict");
}

TEST_F(AuthoringRecoveryTest, RefusesBeforeAnyRequest)
{
    struct Case {
        char const* name;
        std::function<void()> spoil;
        std::string file;
        char const* error;
    };
    auto const transaction = (m_dir / ".template-authoring-transaction.json").string();
    std::vector<Case> const cases {
        { "TEMPLATE.md named", {}, (m_dir / "TEMPLATE.md").string(), "template.package.path_invalid" },
        { "no transaction file", [&] { fs::remove(transaction); }, transaction, "template.package.authoring_recovery_required" },
        { "foreign binding",
            [&] {
                // The transaction is well formed and differs from the accepted one only in its
                // instance, tinst_x instead of tinst_mine.
                test_support::write_file(transaction,
                    authoring_transaction_text({ { "bindings", Json::array({ { { "identity", { { "templateInstanceId", "tinst_x" } } } } }) } }));
            },
            transaction, "template.package.authoring_recovery_required" },
        { "a folder instead", [&] { fs::remove(transaction); fs::create_directory(transaction); }, transaction,
            "template.package.path_invalid" },
    };
    for (auto const& c : cases) {
        // Every row starts from a fresh valid transaction. remove_all is used because a row may
        // leave a folder at this path.
        fs::remove_all(transaction);
        test_support::write_file(transaction, authoring_transaction_text());
        // The first row has nothing to spoil, and calling an empty std::function would throw.
        if (c.spoil)
            c.spoil();
        // Called directly on this thread, not through recover(), because no request is expected
        // and so there is none to answer.
        EXPECT_EQ(outcome_text(recovery::template_package_broker_recover_authoring(environment().control, "mine", c.file)), c.error)
            << c.name;
        // The error alone would not show that the refusal came before anything was sent to the
        // Gateway.
        EXPECT_TRUE(nothing_queued()) << c.name;
    }
    EXPECT_EQ(outcome_text(recovery::template_package_broker_recover_authoring(environment().control, "../x", transaction)),
        "template.package.path_invalid");
}

} // namespace
