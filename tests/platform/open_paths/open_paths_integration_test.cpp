// The open-path commands end to end through kelvo-invoke: GIO's application database built from desktop entries
// of the test's own (handlers that record their arguments), a MIME database only in the system data folders, and
// a private session bus on which python3-dbusmock plays the file manager when a test wants one.
#include "platform/notifications/notification_server.h"

#include "support/json.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

namespace {

using namespace notification_test;
using namespace std::chrono_literals;

// Upper bound for each wait on an answer, a handler's record, the file manager's bus name or a log
// line; polling waits end as soon as their condition holds.
constexpr auto OPEN_PATHS_DEADLINE = 20s;

// One made-up application. SetUp turns each row into a script, a desktop entry that runs it, and a
// share of one MIME cache line.
struct OpenPathsHandler {
    std::string file;  // the desktop entry's file name
    std::string name;  // Name=
    // Must name exactly one type and end in a semicolon: SetUp cuts the last character and uses
    // the rest as the cache key, so "text/plain;" is filed under "text/plain".
    std::string types; // MimeType=
    // %f makes GIO pass a local path, %u an address; the web handler needs %u because its target
    // is no file.
    std::string code;  // the Exec field code: %f or %u
};

// Builds a closed desktop world in the scratch folder for each test. Requests go in through
// call(), and their effect is read back either from the record a handler script leaves under
// calls/ or from the calls the mocked file manager has logged.
class OpenPathsTest : public test_support::ScratchFolderTest {
protected:
    void SetUp() override
    {
        ScratchFolderTest::SetUp();
        fs::create_directories(m_folder / "data/applications");
        fs::create_directories(m_folder / "config");
        fs::create_directories(m_folder / "system");
        fs::create_directories(m_folder / "calls");
        fs::create_directories(m_folder / "docs/sub");
        // The name ends in a blank on purpose: the reveal test checks that trimming the request
        // does not shorten the folder's own name.
        fs::create_directories(m_folder / "docs/ends in blank ");
        // XDG_DATA_DIRS points at this folder, which holds nothing but the MIME database. File
        // types are recognised as usual, while applications installed on the machine stay out of
        // the listings.
        fs::create_directory_symlink("/usr/share/mime", m_folder / "system/mime");
        std::ofstream(m_folder / "docs/a.txt") << "a";
        std::ofstream(m_folder / "docs/noext") << "n";

        // Three handlers claim text/plain, but the third's name equals the second's once blanks
        // and case are ignored. The listing therefore keeps one of the two, and its size is 3: the
        // default, one editor and the reveal choice.
        std::vector<OpenPathsHandler> handlers = {
            { "kelvo-text.desktop", "Kelvo Text", "text/plain;", "%f" },
            { "kelvo-editor.desktop", "Kelvo Editor", "text/plain;", "%f" },
            { "kelvo-editor-copy.desktop", "  kelvo EDITOR ", "text/plain;", "%f" },
            { "kelvo-web.desktop", "Kelvo Web", "x-scheme-handler/https;", "%u" },
        };
        if (with_folder_handler())
            handlers.push_back({ "kelvo-folder.desktop", "Kelvo Folder", "inode/directory;", "%f" });
        std::string cache = "[MIME Cache]\n";
        std::map<std::string, std::string> by_type;
        for (auto const& handler : handlers) {
            fs::path const script = m_folder / "calls" / (handler.file + ".sh");
            fs::path const record = m_folder / "calls" / handler.file;
            // The script writes one argument per line to a .tmp file and then renames it. A rename
            // within one folder is atomic, so a reader that waits for the record to exist cannot
            // see it half written.
            std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp' && mv '"
                                  << record.string() << ".tmp' '" << record.string() << "'\n";
            fs::permissions(script, fs::perms::owner_all);
            std::ofstream(m_folder / "data/applications" / handler.file)
                << "[Desktop Entry]\nType=Application\nName=" << handler.name << "\nExec=" << script.string() << " "
                << handler.code << "\nMimeType=" << handler.types << "\n";
            // Handlers of the same type share one line, in row order: text/plain collects
            // "kelvo-text.desktop;kelvo-editor.desktop;kelvo-editor-copy.desktop;".
            by_type[handler.types.substr(0, handler.types.size() - 1)] += handler.file + ";";
        }
        for (auto const& [type, files] : by_type)
            cache += type + "=" + files + "\n";
        // GIO looks up the handlers of a type in this cache, not in the entries' MimeType lines,
        // so a handler missing here would not be offered for its type.
        std::ofstream(m_folder / "data/applications/mimeinfo.cache") << cache;
        // The defaults are written the same way for every fixture. When with_folder_handler() is
        // false, the inode/directory default names an entry that does not exist.
        std::ofstream(m_folder / "config/mimeapps.list")
            << "[Default Applications]\ntext/plain=kelvo-text.desktop\nx-scheme-handler/https=kelvo-web.desktop\n"
               "inode/directory=kelvo-folder.desktop\n";

        // The bus comes first because its address is needed by the client and by the environment
        // of the invoke session.
        m_bus = std::make_unique<PrivateBus>(m_folder);
        m_client = std::make_unique<BusClient>(m_bus->address());
        // Every XDG folder is redirected into the scratch folder, so neither the user's
        // applications nor their chosen defaults can change a result; the memory backend likewise
        // keeps the user's settings out.
        m_invoke = std::make_unique<InvokeSession>(
            m_folder, std::map<std::string, std::string> {
                          { "DBUS_SESSION_BUS_ADDRESS", m_bus->address() },
                          { "HOME", (m_folder / "home").string() },
                          { "XDG_CACHE_HOME", (m_folder / "cache").string() },
                          { "XDG_DATA_HOME", (m_folder / "data").string() },
                          { "XDG_CONFIG_HOME", (m_folder / "config").string() },
                          { "XDG_DATA_DIRS", (m_folder / "system").string() },
                          { "XDG_CONFIG_DIRS", (m_folder / "system").string() },
                          { "GSETTINGS_BACKEND", "memory" },
                          { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" },
                      });
    }
    // SetUp calls this on the fully built fixture, so a derived class can override it; a call from
    // the constructor would not reach the override.
    virtual bool with_folder_handler() const { return true; }

    void TearDown() override
    {
        // The session is null if SetUp stopped before creating it. Otherwise it is finished first,
        // while the bus it was given still runs.
        if (m_invoke)
            (void)m_invoke->finish(OPEN_PATHS_DEADLINE);
        m_invoke.reset();
        m_file_manager.reset();
        m_client.reset();
        // The bus goes after the client and the file manager, which both connect to it.
        m_bus.reset();
        ScratchFolderTest::TearDown();
    }

    // Sends one command and waits for the answer to that very send. The answer is raw text: the
    // result's JSON, such as "null", or "error: " followed by the message as a JSON string.
    std::string call(std::string const& command, Json args)
    {
        return m_invoke->answer(m_invoke->send(Json { { "cmd", command }, { "args", std::move(args) } }.dump()),
                                OPEN_PATHS_DEADLINE);
    }
    // The arguments a handler was started with, one per line, once it has run.
    std::string handler_arguments(std::string const& file)
    {
        fs::path const record = m_folder / "calls" / file;
        test_support::wait_until([&] { return fs::exists(record); }, OPEN_PATHS_DEADLINE);
        std::string const text = read_file_text(record);
        // Removing the record lets the same handler be checked again: the next call waits for a
        // fresh run instead of reading the old arguments. One test reads kelvo-folder.desktop
        // three times this way.
        fs::remove(record);
        return text;
    }
    std::string path(std::string const& relative) const { return (m_folder / relative).string(); }
    // Dumping through Json adds the quotes and escapes, so path is required becomes error: "path
    // is required".
    std::string error_text(std::string const& message) const { return "error: " + Json(message).dump(); }

    // Puts a mock file manager on the private bus. Tests that do not call this run without one.
    // The assertions in here only leave this helper, not the test that called it.
    void start_file_manager()
    {
        m_file_manager = std::make_unique<Background>(
            std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.FileManager1",
                                       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1" },
            std::map<std::string, std::string> { { "DBUS_SESSION_BUS_ADDRESS", m_bus->address() } },
            m_folder / "file-manager");
        // The process needs time to claim its name; calling AddMethod before that would find no
        // owner.
        ASSERT_TRUE(test_support::wait_until([&] { return m_client->has_owner("org.freedesktop.FileManager1"); },
                                             OPEN_PATHS_DEADLINE))
            << m_file_manager->err();
        std::string error;
        // The mock starts without methods, so ShowItems has to be added before the program can
        // call it. Its input signature "ass" is an array of strings, the addresses, followed by
        // one string, the startup id.
        GVariant* added = m_client->call("org.freedesktop.FileManager1", "org.freedesktop.DBus.Mock", "AddMethod",
                                         g_variant_new("(sssss)", "", "ShowItems", "ass", "", ""), &error,
                                         "/org/freedesktop/FileManager1");
        ASSERT_NE(added, nullptr) << error;
        g_variant_unref(added);
    }
    // Returns the arguments of each ShowItems call the mock has logged, printed as GVariant text.
    // It needs start_file_manager() first; without a reply the list is empty, which the caller's
    // size check then reports.
    std::vector<std::string> show_items_calls()
    {
        std::vector<std::string> found;
        GVariant* reply = m_client->call("org.freedesktop.FileManager1", "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                         g_variant_new("(s)", "ShowItems"), nullptr, "/org/freedesktop/FileManager1");
        if (!reply)
            return found;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(tav))", &iter);
        guint64 time = 0;
        GVariant* arguments = nullptr;
        // The reply is an array of pairs: a time and the argument list. The "@av" hands out that
        // list as one new GVariant reference, so each round has to release it.
        while (g_variant_iter_next(iter, "(t@av)", &time, &arguments)) {
            // FALSE leaves type annotations out of the text, which keeps the expected string
            // short.
            gchar* text = g_variant_print(arguments, FALSE);
            found.emplace_back(text);
            g_free(text);
            g_variant_unref(arguments);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return found;
    }

    // Members are destroyed in reverse order, so even without TearDown the session would go first
    // and the bus last.
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<BusClient> m_client;
    std::unique_ptr<Background> m_file_manager;
    std::unique_ptr<InvokeSession> m_invoke;
};

TEST_F(OpenPathsTest, OpenPathHandsPathsAndAddressesToTheirDefaultHandlers)
{
    EXPECT_EQ(call("open_path", { { "path", "  " } }), error_text("path is required")) << m_invoke->err();
    EXPECT_EQ(call("open_path", { { "path", "docs/b.txt" } }),
              error_text("cannot open a relative path in the shell; expected an absolute path: docs/b.txt"));

    // The surrounding blanks are cut and the ".." is resolved before the handler starts, so it
    // receives docs/a.txt and not the path as typed.
    EXPECT_EQ(call("open_path", { { "path", " " + path("docs/sub/../a.txt") + " " } }), "null") << m_invoke->err();
    EXPECT_EQ(handler_arguments("kelvo-text.desktop"), path("docs/a.txt") + "\n");
    EXPECT_EQ(call("open_path", { { "path", " https://example.com/x " } }), "null") << m_invoke->err();
    EXPECT_EQ(handler_arguments("kelvo-web.desktop"), "https://example.com/x\n");

    // A missing absolute path passes the text rules, so the failure comes from GIO. Only the
    // prefix is compared, since the rest is GIO's own wording.
    auto const missing = call("open_path", { { "path", path("docs/missing.txt") } });
    EXPECT_TRUE(missing.starts_with("error: \"failed to open path via GIO: ")) << missing;
}

TEST_F(OpenPathsTest, TheListingPutsTheDefaultFirstAndRevealLast)
{
    auto const listed = Json::parse(call("list_open_with_options", { { "path", path("docs/a.txt") } }));
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    EXPECT_EQ(listed[0]["label"], "Kelvo Text");
    EXPECT_EQ(listed[0]["isDefault"], true);
    EXPECT_EQ(listed[0]["kind"], "application");
    // The id is a fixed prefix and the desktop entry's file name, kelvo-text.desktop, in base64url
    // without padding.
    EXPECT_EQ(listed[0]["id"], "linux:desktop:a2Vsdm8tdGV4dC5kZXNrdG9w");
    EXPECT_EQ(listed[1]["isDefault"], false);
    // Either editor may be listed first, and the other is then dropped as its duplicate. The
    // copy's label appears without its outer blanks.
    EXPECT_TRUE(listed[1]["label"] == "Kelvo Editor" || listed[1]["label"] == "kelvo EDITOR") << listed.dump();
    EXPECT_EQ(listed[2].dump(), R"({"id":"reveal","isDefault":false,"kind":"folder","label":"Open in folder"})");

    // Compared with the raw answer, so the keys stand in the order the program writes them; the
    // parsed entry above dumps them alphabetically.
    std::string const reveal_only = R"([{"id":"reveal","label":"Open in folder","kind":"folder","isDefault":false}])";
    // Only docs/noext exists on disk. The other two names show that listing does not require the
    // file to be there.
    for (auto const& name : { "docs/noext", "docs/a.kelvo-unknown-type", "docs/ends-with-dot." })
        EXPECT_EQ(call("list_open_with_options", { { "path", path(name) } }), reveal_only) << name;
}

TEST_F(OpenPathsTest, OpenPathWithStartsTheChoiceOrRevealsThePath)
{
    auto const listed = Json::parse(call("list_open_with_options", { { "path", path("docs/a.txt") } }));
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    // Taken from the listing because either of the two editors may have survived; its label then
    // tells which script must have run.
    std::string const editor = listed[1]["id"];
    std::string const file = path("docs/a.txt");

    EXPECT_EQ(call("open_path_with", { { "path", file }, { "optionId", editor } }), "null") << m_invoke->err();
    auto const started = handler_arguments(listed[1]["label"] == "Kelvo Editor" ? "kelvo-editor.desktop"
                                                                                 : "kelvo-editor-copy.desktop");
    EXPECT_EQ(started, file + "\n");
    // "default" is accepted as an id of its own, although the listing names the same handler by
    // its "linux:desktop:" id.
    EXPECT_EQ(call("open_path_with", { { "path", file }, { "optionId", "default" } }), "null");
    EXPECT_EQ(handler_arguments("kelvo-text.desktop"), file + "\n");

    struct Refusal {
        std::string path;
        std::string option;
        std::string error;
    };
    // The second and third rows pair a valid option with a bad path, so the path's error is the
    // one expected. The last shows that a reveal checks for the file itself.
    Refusal const refusals[] = {
        { file, "windows:exe:Zm9v", "open-with option is no longer available" },
        { "--help.txt", editor, "cannot open a relative path in the shell; expected an absolute path: --help.txt" },
        { " ", editor, "path is required" },
        { path("docs/missing.txt"), "reveal", "path does not exist: " + path("docs/missing.txt") },
    };
    for (auto const& row : refusals)
        EXPECT_EQ(call("open_path_with", { { "path", row.path }, { "optionId", row.option } }), error_text(row.error))
            << row.option;

    // A folder opens itself; a file without a file manager on the bus opens its folder.
    EXPECT_EQ(call("open_path_with", { { "path", path("docs/sub/") }, { "optionId", "reveal" } }), "null");
    EXPECT_EQ(handler_arguments("kelvo-folder.desktop"), path("docs/sub") + "\n");
    EXPECT_EQ(call("open_path_with", { { "path", path("docs/ends in blank /") }, { "optionId", "reveal" } }), "null");
    EXPECT_EQ(handler_arguments("kelvo-folder.desktop"), path("docs/ends in blank ") + "\n")
        << "the blank that ended the name before its \"/\" stays";
    // With no owner for the file manager's name, the reveal falls back to the folder handler and
    // gets the parent folder, not the file.
    EXPECT_EQ(call("open_path_with", { { "path", file }, { "optionId", "reveal" } }), "null") << m_invoke->err();
    EXPECT_EQ(handler_arguments("kelvo-folder.desktop"), path("docs") + "\n");

    start_file_manager();
    EXPECT_EQ(call("open_path_with", { { "path", file }, { "optionId", "reveal" } }), "null") << m_invoke->err();
    auto const calls = show_items_calls();
    // The earlier reveals ran before the mock existed, so just the last one is logged.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "[<['file://" + file + "']>, <''>]");
}

// Leaves out the folder application, so a reveal has neither a file manager nor a fallback to turn
// to.
class OpenPathsWithoutFolderHandlerTest : public OpenPathsTest {
protected:
    bool with_folder_handler() const override { return false; }
};

TEST_F(OpenPathsWithoutFolderHandlerTest, ARevealThatNothingCanShowIsTheFileManagersError)
{
    std::string const file = path("docs/a.txt");
    auto const answer = call("open_path_with", { { "path", file }, { "optionId", "reveal" } });
    std::string const prefix = "FileManager1.ShowItems failed for '" + file + "': ";
    // Dumping puts quotes around the prefix. Taking size + 1 characters keeps the opening quote
    // and drops the closing one, because the real message goes on after the prefix.
    EXPECT_TRUE(answer.starts_with("error: " + Json(prefix).dump().substr(0, prefix.size() + 1))) << answer;
    // This is the D-Bus error for a name that nobody owns and no service file can start.
    EXPECT_NE(answer.find("ServiceUnknown"), std::string::npos) << answer;
    // The log line travels by another stream than the answer and may arrive later, hence the wait.
    EXPECT_TRUE(test_support::wait_until([&] {
        return m_invoke->err().find("[open_paths] reveal failed: " + prefix) != std::string::npos;
    }, OPEN_PATHS_DEADLINE)) << m_invoke->err();
}

} // namespace
