// The package file references over an in-memory Gateway queue and a fake dialog service: what each command
// answers (keys in order), the control frame it queues, the refusals that queue nothing, the registries left
// clean after a failed dispatch, and the private temporary files of staging and publishing with short clean-up
// delays.
#include "gateway/commands/package_file_refs.h"

#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/runtime.h"

#include "gateway/commands/in_memory_gateway.h"
#include "support/answer_value.h"
#include "support/dialog_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace gateway_commands;
using gateway_commands_test::FakeChild;
using gateway_runtime::GatewayRuntimeState;
namespace fs = std::filesystem;
namespace fsb = file_selection_broker;
using namespace std::chrono_literals;

namespace {

// The path comes by value and is moved in, so the row tables can pass a named path or a temporary
// alike.
shell::FileDialogAnswer picked(fs::path path) { return {.outcome = shell::FileDialogOutcome::Picked, .path = std::move(path)}; }
shell::FileDialogAnswer const CANCELLED{.outcome = shell::FileDialogOutcome::Cancelled};
shell::FileDialogAnswer const NOT_LOCAL{.outcome = shell::FileDialogOutcome::NotLocalPath};

// Folds an answer or a refusal into one string, so that a single comparison covers both. An empty
// answer prints as null, and a refusal as the word error, a space and the dumped error value,
// which keeps the quotes round a text code.
std::string answered_text(ValueResult const& result)
{
    return result ? result->dump() : "error " + result.error().value().dump();
}

// regex_match has to cover the whole text, so a 33rd digit, an uppercase digit or a stray space
// fails.
bool is_reference(std::string const& text) { return std::regex_match(text, std::regex("sfr_[0-9a-f]{32}")); }

// Checks every 5 ms, so a wait ends soon after the condition holds and only a failing one takes
// the full 10 s. The steady clock keeps the deadline from moving when the system time is changed.
bool eventually(std::function<bool()> const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class PackageFileRefs : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so both folders are made while the old TMPDIR still
    // applies. What a command puts into the temporary folder during the test then lands in m_temp,
    // where the tests look for it.
    void SetUp() override
    {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (char const* old = std::getenv("TMPDIR"))
            m_old_tmpdir = old;
        ::setenv("TMPDIR", m_temp.path().c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so later tests would inherit this folder.
        // A variable that was unset before is removed again, since an empty TMPDIR is not the same
        // as none.
        if (m_old_tmpdir)
            ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Makes a file of a given length without writing its content: the stream creates it empty, and
    // resize_file, which needs an existing file, extends it with zero bytes. Even the 20 MiB cases
    // need no buffer, but only the name and size of such a file mean anything.
    fs::path file(std::string const& name, std::uint64_t size)
    {
        auto const path = m_files / name;
        std::ofstream(path).close();
        fs::resize_file(path, size);
        return path;
    }

    // The one frame queued since the last look, or null when none was.
    Json queued()
    {
        auto line = m_child.next_command();
        return line ? Json::parse(*line) : Json();
    }

    // Lists the top level of m_temp with folders included, so an empty result means nothing at all
    // was left there.
    std::vector<fs::path> temp_files() const
    {
        std::vector<fs::path> files;
        for (auto const& entry : fs::directory_iterator(m_temp.path()))
            files.push_back(entry.path());
        return files;
    }

    // The order of these members matters: m_files copies its path from m_files_dir, and m_child is
    // built on m_state. Destruction runs backwards, so m_runtime goes first, while the states and
    // both folders still exist.
    test_support::TempDir m_temp{"kelvo-refs-tmp"};
    test_support::TempDir m_files_dir{"kelvo-refs-files"};
    fs::path m_files = m_files_dir.path();
    GatewayRuntimeState m_state{gateway_runtime::GatewayRuntimeTimings{.queue_send = 50ms}};
    // Has the same timings as m_state, but no FakeChild is built on it; tests pass it where the
    // dispatch has to fail.
    GatewayRuntimeState m_stopped{gateway_runtime::GatewayRuntimeTimings{.queue_send = 50ms}}; // no child
    FakeChild m_child{m_state};
    test_support::DialogApp m_shell;
    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
    // Stays empty when TMPDIR was not set, which TearDown answers with unsetenv.
    std::optional<std::string> m_old_tmpdir;
};

} // namespace

TEST_F(PackageFileRefs, BindingAPathAnswersTheSelectionAndQueuesItsSourceFrame)
{
    auto const path = file("SKILL.MD", 5);
    // The expiry is stamped inside the call, so the clock is read on both sides of it. The frame's
    // expiresAt must then lie between before + 600'000 and after + 600'000, ten minutes in
    // milliseconds.
    auto const before = fsb::current_epoch_ms();
    // The spaces and the tab round the path must be trimmed: the frame below is compared with
    // path.string() without them.
    auto const result = answer_value(bind_skill_package_path(m_state, "  " + path.string() + "\t"));
    auto const after = fsb::current_epoch_ms();
    ASSERT_TRUE(result) << answered_text(result);

    std::string const reference = (*result)["sourceFileRef"];
    EXPECT_TRUE(is_reference(reference)) << reference;
    // Comparing the dumped text also fixes the order of the keys and rules out extra ones. The
    // reference differs on each call, so it is read first and put into the expected text.
    EXPECT_EQ(result->dump(), R"({"sourceFileRef":")" + reference + R"(","fileName":"SKILL.MD","byteSize":5})");

    Json const frame = queued();
    // The expected value borrows expiresAt from the frame itself, so this line checks the other
    // members and that there are no more; the two lines after it bound the time.
    EXPECT_EQ(frame.dump(), Json({{"expiresAt", frame["expiresAt"]}, {"name", "package.source_ref"}, {"path", path.string()},
                                  {"ref", reference}, {"type", "control"}}).dump());
    EXPECT_GE(frame["expiresAt"].get<std::uint64_t>(), before + 600'000);
    EXPECT_LE(frame["expiresAt"].get<std::uint64_t>(), after + 600'000);

    // The same path again is another reference, and both stay registered.
    auto const size = fsb::issued_source_ref_registry().size_for_test();
    auto const again = answer_value(bind_skill_package_path(m_state, path.string()));
    ASSERT_TRUE(again) << answered_text(again);
    EXPECT_NE((*again)["sourceFileRef"], reference);
    // Counted against a size read just before, because the registry is not part of the fixture and
    // may still hold references from earlier tests.
    EXPECT_EQ(fsb::issued_source_ref_registry().size_for_test(), size + 1);
    // The first frame was already taken from the queue, so this one belongs to the second call.
    EXPECT_EQ(queued()["ref"], (*again)["sourceFileRef"]);
}

TEST_F(PackageFileRefs, BindingRefusesWhatIsNoSkillPackage)
{
    // The folder has an accepted extension, so its refusal has to come from the check for a
    // regular file and not from the name.
    fs::create_directory(m_files / "d.zip");
    struct Row {
        char const* name;
        std::string path;
        char const* error;
    };
    // A path of nothing but blanks counts as a wrong type, not as a missing file, while a folder
    // and a missing file share one code.
    Row const rows[] = {
        {"markdown that is not SKILL.md", file("notes.md", 5).string(), "package.invalid_file_type"},
        {"blank", "  ", "package.invalid_file_type"},
        {"a folder", (m_files / "d.zip").string(), "package.not_a_regular_file"},
        {"missing", (m_files / "missing.zip").string(), "package.not_a_regular_file"},
        {"one byte over the limit", file("big.zip", 20'971'521).string(), "package.file_too_large"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const result = answer_value(bind_skill_package_path(m_state, row.path));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), row.error);
        EXPECT_TRUE(queued().is_null());
    }
    // The limit is inclusive: 20 * 1024 * 1024 is 20'971'520 bytes, which passes here, while one
    // byte more was refused above. The uppercase ending shows that the case of the extension does
    // not matter.
    auto const at_limit = answer_value(bind_skill_package_path(m_state, file("max.ZIP", 20'971'520).string()));
    ASSERT_TRUE(at_limit) << answered_text(at_limit);
    EXPECT_EQ((*at_limit)["byteSize"], 20'971'520);
}

TEST_F(PackageFileRefs, AFailedDispatchLeavesNoReferenceRegistered)
{
    auto const skill = file("pack.zip", 3);
    auto const connector = file("c.kelvo-connector", 3);
    // Each of the three calls below has a valid file and so gets as far as the dispatch. The count
    // must be the same afterwards, so a reference registered on the way has to be taken out again.
    auto const size = fsb::issued_source_ref_registry().size_for_test();

    auto const bound = answer_value(bind_skill_package_path(m_stopped, skill.string()));
    EXPECT_EQ(answered_text(bound), R"(error "skill.source_ref_dispatch_failed")");

    m_shell.answer = picked(skill);
    EXPECT_EQ(answered_text(answer_value(pick_package_file(m_stopped, m_shell, PackageKind::Skill))), R"(error "skill.source_ref_dispatch_failed")");
    m_shell.answer = picked(connector);
    // The refusal depends on the kind of package: skills answer with the skill. prefix and
    // connectors with package., for the same failure.
    EXPECT_EQ(answered_text(answer_value(pick_package_file(m_stopped, m_shell, PackageKind::Connector))),
              R"(error "package.source_ref_dispatch_failed")");
    EXPECT_EQ(fsb::issued_source_ref_registry().size_for_test(), size);
}

TEST_F(PackageFileRefs, PickersAskTheDialogAndAnswerItsOutcome)
{
    auto const skill = file("Pack.zip", 7);
    auto const connector = file("a.KELVO-CONNECTOR", 9);
    struct Row {
        char const* name;
        PackageKind kind;
        // No value means the dialog gave no answer, which is an error. That differs from
        // CANCELLED, where the user did answer and the command succeeds with null.
        std::optional<shell::FileDialogAnswer> answer;
        std::string expected; // the answer, or "error ..."; "selection" for a picked file
    };
    // The checks after the loop read the first and the last dialog shown, so a skill row must stay
    // first and a connector row last.
    Row const rows[] = {
        {"skill cancelled", PackageKind::Skill, CANCELLED, "null"},
        {"skill dialog closed", PackageKind::Skill, std::nullopt, R"(error "skill.file_dialog_unavailable")"},
        {"skill not local", PackageKind::Skill, NOT_LOCAL, R"(error "package.invalid_file_type")"},
        {"skill of the wrong kind", PackageKind::Skill, picked(connector), R"(error "package.invalid_file_type")"},
        {"skill picked", PackageKind::Skill, picked(skill), "selection"},
        {"connector cancelled", PackageKind::Connector, CANCELLED, "null"},
        {"connector dialog closed", PackageKind::Connector, std::nullopt, R"(error "package.file_dialog_unavailable")"},
        {"connector not local", PackageKind::Connector, NOT_LOCAL, R"(error "package.invalid_file_type")"},
        {"connector named only the extension", PackageKind::Connector, picked(file(".kelvo-connector", 1)),
         R"(error "package.invalid_file_type")"},
        {"connector picked", PackageKind::Connector, picked(connector), "selection"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        m_shell.answer = row.answer;
        auto const result = answer_value(pick_package_file(m_state, m_shell, row.kind));
        // Taken in every row, refused ones too, so a stray frame fails its own row and is not
        // mistaken for the next row's.
        Json const frame = queued();
        if (row.expected != "selection") {
            EXPECT_EQ(answered_text(result), row.expected);
            EXPECT_TRUE(frame.is_null());
            continue;
        }
        ASSERT_TRUE(result) << answered_text(result);
        EXPECT_EQ((*result)["fileName"], row.answer->path.filename().string());
        EXPECT_EQ(frame["ref"], (*result)["sourceFileRef"]);
        EXPECT_EQ(frame["path"], row.answer->path.string());
    }

    // Stops the test here if too few dialogs were recorded, as front() and back() on an empty list
    // are undefined.
    ASSERT_GE(m_shell.shown.size(), 6U);
    auto const& skill_dialog = m_shell.shown.front();
    EXPECT_EQ(skill_dialog.kind, "open");
    EXPECT_EQ(skill_dialog.request.title, "Select Skill Package");
    EXPECT_EQ(skill_dialog.request.filter_name, "Skill Package");
    // The md filter is wider than what is accepted: a file such as notes.md can be offered, so the
    // name still has to be checked after the choice.
    EXPECT_EQ(skill_dialog.request.filter_extensions, (std::vector<std::string>{"zip", "md"}));
    auto const& connector_dialog = m_shell.shown.back();
    EXPECT_EQ(connector_dialog.request.title, "Select Kelvo Connector Package");
    EXPECT_EQ(connector_dialog.request.filter_name, "Kelvo Connector Package");
    EXPECT_EQ(connector_dialog.request.filter_extensions, (std::vector<std::string>{"kelvo-connector"}));
}

TEST_F(PackageFileRefs, TheExportPickerChecksTheNameFirstThenTheChoice)
{
    // The dialog stands ready with a good path, so only the suggested name can cause the refusal.
    // The empty list of shown dialogs proves that the name was checked before one was opened.
    m_shell.answer = picked(m_files / "out.kelvo-connector");
    EXPECT_EQ(answered_text(answer_value(pick_connector_package_export_file(m_state, m_shell, " package.zip "))),
              R"(error "package.invalid_file_type")");
    EXPECT_TRUE(m_shell.shown.empty());

    struct Row {
        char const* name;
        std::optional<shell::FileDialogAnswer> answer;
        char const* error; // nullptr: answered with a reference
    };
    // The path "/" has an empty file name and is refused. The folder sub is never created, yet a
    // choice inside it still gets a reference, so the target's folder is not required to exist at
    // this point.
    Row const rows[] = {
        {"cancelled", CANCELLED, nullptr},
        {"closed", std::nullopt, R"(error "package.file_dialog_unavailable")"},
        {"not local", NOT_LOCAL, R"(error "package.invalid_file_type")"},
        {"chosen name of another kind", picked(m_files / "out.zip"), R"(error "package.invalid_file_type")"},
        {"chosen path without a name", picked("/"), R"(error "package.invalid_file_type")"},
        {"chosen", picked(m_files / "sub" / "Out.Kelvo-Connector"), nullptr},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        m_shell.answer = row.answer;
        // The blanks round the suggested name must be gone by the time the dialog proposes it, as
        // the check of proposed_name after the loop shows.
        auto const result = answer_value(pick_connector_package_export_file(m_state, m_shell, "\tx.kelvo-connector "));
        Json const frame = queued();
        if (row.error) {
            EXPECT_EQ(answered_text(result), row.error);
            EXPECT_TRUE(frame.is_null());
            continue;
        }
        // Reading row.answer is valid here, because the one row without a value expects an error
        // and has already gone on to the next.
        if (row.answer->outcome == shell::FileDialogOutcome::Cancelled) {
            EXPECT_EQ(answered_text(result), "null");
            EXPECT_TRUE(frame.is_null());
            continue;
        }
        ASSERT_TRUE(result) << answered_text(result);
        std::string const reference = (*result)["exportFileRef"];
        EXPECT_EQ(result->dump(), R"({"exportFileRef":")" + reference + R"(","fileName":"Out.Kelvo-Connector"})");
        EXPECT_EQ(frame["name"], "package.export_ref");
        EXPECT_EQ(frame["ref"], reference);
        EXPECT_EQ(frame["path"], row.answer->path.string());
        EXPECT_FALSE(fs::exists(row.answer->path)); // the Gateway writes it
    }
    auto const& dialog = m_shell.shown.back().request;
    EXPECT_EQ(m_shell.shown.back().kind, "save");
    EXPECT_EQ(dialog.title, "Save Kelvo Connector Package");
    EXPECT_EQ(dialog.proposed_name, "x.kelvo-connector");
    EXPECT_EQ(dialog.filter_extensions, (std::vector<std::string>{"kelvo-connector"}));

    m_shell.answer = picked(m_files / "y.kelvo-connector");
    EXPECT_EQ(answered_text(answer_value(pick_connector_package_export_file(m_stopped, m_shell, "y.kelvo-connector"))),
              R"(error "package.export_ref_dispatch_failed")");
}

TEST_F(PackageFileRefs, APublishFileIsReservedNotCreatedAndGoesWhenUnused)
{
    EXPECT_EQ(answered_text(answer_value(prepare_connector_package_publish_file(m_state, {.runtime = *m_runtime}, "x.zip"))),
              R"(error "package.invalid_file_type")");
    EXPECT_TRUE(queued().is_null());

    // The delay sets how long an unused reservation lasts; 50 ms lets the wait below see the
    // clean-up well within its 10 s.
    auto const result = answer_value(prepare_connector_package_publish_file(m_state, {.runtime = *m_runtime, .delay = 50ms},
                                                               " x.kelvo-connector "));
    ASSERT_TRUE(result) << answered_text(result);
    std::string const reference = (*result)["exportFileRef"];
    EXPECT_EQ(result->dump(), R"({"exportFileRef":")" + reference + R"(","fileName":"x.kelvo-connector"})");
    Json const frame = queued();
    // The path is rebuilt from the process id and the reference. It has no .kelvo-connector
    // ending, unlike a staged file, and the name given by the caller appears only in the answer.
    fs::path const publish = m_temp / ("kelvo-publish-" + std::to_string(::getpid()) + "-" + reference);
    EXPECT_EQ(frame["name"], "package.export_ref");
    EXPECT_EQ(frame["ref"], reference);
    EXPECT_EQ(frame["path"], publish.string());
    EXPECT_FALSE(fs::exists(publish));

    // The Gateway writes the file; nobody publishes it, so it goes with its reference.
    std::ofstream(publish) << "package";
    EXPECT_TRUE(eventually([&] { return !fs::exists(publish); }));
    // The registry is asked as soon as the file is seen to be gone, without another wait, so the
    // reference must not outlive the file.
    EXPECT_EQ(fsb::issued_package_publish_ref_registry().take(reference, fsb::current_epoch_ms()).error(),
              "package.publish_ref_unavailable");

    // A failed dispatch takes the reservation back.
    auto const stopped
        = answer_value(prepare_connector_package_publish_file(m_stopped, {.runtime = *m_runtime}, "z.kelvo-connector"));
    EXPECT_EQ(answered_text(stopped), R"(error "package.export_ref_dispatch_failed")");
}

TEST_F(PackageFileRefs, StagingWritesAPrivateFileUnderItsExactName)
{
    // The delay has to outlast the checks down to file_size, which need the file still in place.
    auto staged = stage_downloaded_connector_package(m_state, {.runtime = *m_runtime, .delay = 200ms}, "kelvo-enterprise",
                                                     "Pkg.kelvo-connector", "package bytes",
                                                     fsb::EnterprisePackageSource{.resource_id = "r", .release_ref = "v1",
                                                                                  .package_digest = "sha256:d"});
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(is_reference(staged->source_file_ref));
    EXPECT_EQ(staged->file_name, "Pkg.kelvo-connector");
    // The text "package bytes" has 13 characters, and the answer, lstat and file_size must all
    // agree on that.
    EXPECT_EQ(staged->byte_size, 13U);

    // On disk the name is made of the given prefix, the process id, the reference and the
    // extension; Pkg shows up only in file_name.
    fs::path const path = m_temp / ("kelvo-enterprise-" + std::to_string(::getpid()) + "-" + staged->source_file_ref +
                                    ".kelvo-connector");
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a regular file would fail the check after
    // it.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits and leaves the permissions; 0600 lets only the owner read
    // and write.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(info.st_size, 13);
    Json const frame = queued();
    EXPECT_EQ(frame["name"], "package.source_ref");
    EXPECT_EQ(frame["path"], path.string());
    EXPECT_EQ(frame["originKind"], "kelvo_enterprise");
    EXPECT_EQ(fs::file_size(path), 13U);
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
}

TEST_F(PackageFileRefs, StagingRefusesBadInputAndLeavesNoFileAfterAFailure)
{
    struct Row {
        char const* name;
        std::string file_name;
        std::string bytes;
    };
    // Empty content gets the same code as a wrong name. The last name ends in the right extension
    // but has nothing before it, so a plain test of the ending would let it through.
    Row const rows[] = {
        {"no bytes", "a.kelvo-connector", ""},
        {"another extension", "a.zip", "x"},
        {"only the extension", ".kelvo-connector", "x"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const staged = stage_downloaded_connector_package(m_state, {.runtime = *m_runtime}, "kelvo-enterprise",
                                                               row.file_name, row.bytes);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), "package.invalid_file_type");
    }
    auto const stopped = stage_downloaded_connector_package(m_stopped, {.runtime = *m_runtime}, "kelvo-enterprise",
                                                            "a.kelvo-connector", "x");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "package.source_ref_dispatch_failed");
    // Looked at without eventually(), so a failed dispatch must have removed its file by the time
    // the call returns and cannot leave that to the delayed clean-up. The check covers the refused
    // rows as well.
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(queued().is_null());
}
