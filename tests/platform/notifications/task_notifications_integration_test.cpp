// Task notifications end to end: kelvo-invoke shows, dismisses and routes clicks through a real session bus
// to python3-dbusmock's notification server; the permission commands and the activation-only start of kelvo.
#include "notification_server.h"

#include "support/json.h"
#include "support/private_modes.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

namespace {

using namespace notification_test;

// Runs kelvo-invoke, and in the last test kelvo itself, as a child process on a private session
// bus, then checks both ends: the answers and events the child prints, and the method calls the
// mock server recorded. A test starts the bus first, since its address goes into the child's
// environment, and adds the server before or after the child depending on what it proves.
// InvokeSession keeps one process alive, so shown notices carry over between requests; run_invoke
// uses a fresh process per batch and shares nothing but the scratch folder and the bus.
class TaskNotificationsTest : public test_support::ScratchFolderTest {
protected:
    // Home, cache and data all lie under the scratch folder, so the icon and desktop entry a run
    // writes can be read back there. The bus address is a parameter because some tests pass one
    // that has no socket behind it.
    std::map<std::string, std::string> invoke_env(std::string const& bus_address) const
    {
        return {
            { "DBUS_SESSION_BUS_ADDRESS", bus_address },
            { "HOME", (m_folder / "home").string() },
            { "XDG_CACHE_HOME", (m_folder / "cache").string() },
            { "XDG_DATA_HOME", (m_folder / "data").string() },
            { "GSETTINGS_BACKEND", "memory" },
            { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" },
        };
    }
    // Building the line through Json escapes quotes and markup in the title or body. An empty id
    // or session is passed on as it is, which the missing-target checks rely on.
    static std::string show_line(std::string const& id, std::string const& session, std::string const& title = "T",
                                 std::string const& body = "B")
    {
        Json const notice { { "id", id }, { "sessionId", session }, { "title", title }, { "body", body } };
        return Json { { "cmd", "show_task_event_notification" }, { "args", { { "notice", notice } } } }.dump();
    }
    // Answers of a run of kelvo-invoke over these request lines, in input order.
    std::vector<std::string> run_invoke(std::vector<std::string> const& lines, std::map<std::string, std::string> env)
    {
        std::string input;
        for (auto const& line : lines)
            input += line + "\n";
        auto run = test_support::run_program({ test_support::build_path("tools/kelvo-invoke") },
                                             { .input = input, .env = std::move(env), .unset_env = { "DISPLAY" } });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // One slot per request, so an unanswered request shows up as an empty string instead of
        // shifting the answers after it.
        std::vector<std::string> answers(lines.size());
        for (auto const& line : test_support::lines_of(run.out)) {
            auto const json = OrderedJson::parse(line);
            // Lines without an id, such as events, are passed over. Ids count from 1, so the
            // answer with id 2 lands in slot 1, and an id outside the batch makes at() throw. Both
            // results and errors are dumped as JSON, which is why expected strings below keep
            // their quotes.
            if (json.contains("id"))
                answers.at(json["id"].get<std::size_t>() - 1) = json.contains("ok") ? json["ok"].dump() : json["error"].dump();
        }
        return answers;
    }
};

TEST_F(TaskNotificationsTest, AShowIsOneNotifyAndShowingTheIdAgainReplacesIt)
{
    test_support::UmaskScope const umask(022); // the icon's copy in the cache is private whatever the umask
    PrivateBus bus(m_folder);
    BusClient client(bus.address());
    MockNotificationServer server(m_folder, bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    InvokeSession invoke(m_folder, invoke_env(bus.address()));

    EXPECT_EQ(invoke.answer(invoke.send(show_line("n1", "s1", "A & B", "<b>x</b>"))), "true");
    auto notify = server.calls("Notify");
    ASSERT_EQ(notify.size(), 1u);
    auto const icon = m_folder / "cache" / "com.kelvo.desktop" / "notification-icons";
    // The title arrives as typed while the body is escaped, because servers may read markup in a
    // body. The 0 is the id to replace, meaning a new notification, and -1 leaves the expiry to
    // the server.
    for (std::string part : { "<'Kelvo-Enterprise'>, <uint32 0>, <'" + icon.string() + "/app-",
                              std::string("<'A & B'>, <'&lt;b&gt;x&lt;/b&gt;'>, <['default', 'Open']>"),
                              std::string("'desktop-entry': <'com.kelvo.desktop'>"),
                              "'image-path': <'file://" + icon.string() + "/app-",
                              std::string("'x-kelvo-tag': <'676b8bb84ce7267d'>"),
                              std::string("'x-kelvo-group': <'kelvo.tasks'>"), std::string("<-1>]") }) {
        EXPECT_NE(notify[0].find(part), std::string::npos) << part << "\n" << notify[0];
    }
    auto const entry = read_file_text(m_folder / "data" / "applications" / "com.kelvo.desktop.desktop");
    EXPECT_NE(entry.find("Name=Kelvo-Enterprise\n"), std::string::npos) << entry;
    // A click starts the desktop program, not the tool that showed the notice.
    EXPECT_NE(entry.find("Exec=\"" + test_support::build_path("kelvo") + "\" --kelvo-toast-activation\nNoDisplay=true\n"),
              std::string::npos)
        << entry;

    // Same notice id, other session: the call must now carry 1, the id the server gave the first
    // notification, so that it is replaced and not stacked.
    EXPECT_EQ(invoke.answer(invoke.send(show_line("n1", "s2"))), "true");
    notify = server.calls("Notify");
    ASSERT_EQ(notify.size(), 2u);
    EXPECT_NE(notify[1].find("<'Kelvo-Enterprise'>, <uint32 1>,"), std::string::npos) << notify[1];

    EXPECT_EQ(invoke.answer(invoke.send(show_line("", "s1"))), R"(error: "notification target is missing")")
        << invoke.out();
    EXPECT_EQ(invoke.answer(invoke.send(show_line("n3", ""))), R"(error: "notification target is missing")");
    EXPECT_EQ(invoke.finish(), 0) << invoke.err();
    // Still two calls, so the two requests with an empty id or session were refused before the
    // server was asked.
    EXPECT_EQ(server.calls("Notify").size(), 2u);
    EXPECT_EQ(server.calls("CloseNotification"), std::vector<std::string> { "[<uint32 1>]" }) << "exit closes the rest";
    EXPECT_EQ(test_support::paths_not_private(m_folder / "cache" / "com.kelvo.desktop"), std::vector<std::string> {});
}

TEST_F(TaskNotificationsTest, OnlyTheServersClickOnAShownNoticeOpensItsSession)
{
    PrivateBus bus(m_folder);
    BusClient client(bus.address());
    MockNotificationServer server(m_folder, bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    InvokeSession invoke(m_folder, invoke_env(bus.address()));
    ASSERT_EQ(invoke.answer(invoke.send(show_line("n1", "s1"))), "true");
    ASSERT_EQ(invoke.answer(invoke.send(show_line("n2", "s2"))), "true");

    // A stranger's signal, an id we never got and a foreign action go first; the server's own click then comes
    // through on its own, since the bus keeps the order.
    client.emit_as_stranger("ActionInvoked", g_variant_new("(us)", 1u, "default"));
    server.action_invoked(99);
    server.action_invoked(1, "dismiss");
    server.action_invoked(2, "Open");
    std::string const event = R"({"event":"task-notification:open-session","payload":{"sessionId":)";
    EXPECT_EQ(invoke.line_starting(event), event + R"("s2"}})");
    // The count can be checked at once: a wrongly accepted earlier click would have printed its
    // line before this one, and notification 1 would have named s1.
    EXPECT_EQ(invoke.lines_with("open-session").size(), 1u);

    // A show that the server refuses leaves the earlier notice of its id opening the earlier session.
    server.add_method("Notify", "susssasa{sv}i", "u",
                      "raise dbus.exceptions.DBusException('busy', name='org.freedesktop.Notifications.Error.Busy')");
    // The request asks for s3 and fails, so the click on notification 2 below must still give s2.
    // The link from notification to session may change only once the server has accepted the new
    // notice.
    EXPECT_EQ(invoke.answer(invoke.send(show_line("n2", "s3"))),
              R"x(error: "Windows task notification failed: busy (org.freedesktop.Notifications.Error.Busy)")x");
    server.action_invoked(2);
    test_support::wait_until([&] { return invoke.lines_with("open-session").size() == 2; });
    ASSERT_EQ(invoke.lines_with("open-session").size(), 2u);
    EXPECT_EQ(invoke.lines_with("open-session")[1], event + R"("s2"}})");

    // The id zz was never shown; it causes neither an error nor a call to the server, so only
    // notification 1 is closed.
    EXPECT_EQ(invoke.answer(invoke.send(R"({"cmd":"dismiss_task_event_notifications","args":{"ids":["n1","zz"]}})")),
              "null");
    EXPECT_EQ(server.calls("CloseNotification"), std::vector<std::string> { "[<uint32 1>]" });
    // The dismissed notification is clicked first. When the third event arrives from the click on
    // 2, the click on 1 has already been handled, so its silence is proven without a fixed wait.
    server.action_invoked(1);
    server.action_invoked(2);
    test_support::wait_until([&] { return invoke.lines_with("open-session").size() == 3; });
    auto const opened = invoke.lines_with("open-session");
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[2], event + R"("s2"}})") << "the dismissed notice opens nothing";

    EXPECT_EQ(invoke.finish(), 0) << invoke.err();
    EXPECT_EQ(server.calls("CloseNotification"), (std::vector<std::string> { "[<uint32 1>]", "[<uint32 2>]" }));
}

TEST_F(TaskNotificationsTest, ANotificationTheServerClosedIsForgotten)
{
    PrivateBus bus(m_folder);
    BusClient client(bus.address());
    MockNotificationServer server(m_folder, bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    InvokeSession invoke(m_folder, invoke_env(bus.address()));
    ASSERT_EQ(invoke.answer(invoke.send(show_line("n1", "s1"))), "true");
    ASSERT_EQ(invoke.answer(invoke.send(show_line("n2", "s2"))), "true");

    // The signal carries the notification id and then the reason, here id 2 with reason 1. Reading
    // the two the wrong way round would forget n1 and fail the checks below.
    GVariant* closed[] = { g_variant_new_variant(g_variant_new_uint32(2)), g_variant_new_variant(g_variant_new_uint32(1)) };
    server.emit("NotificationClosed", "uu", g_variant_new_array(G_VARIANT_TYPE_VARIANT, closed, 2));
    // The closed notification is clicked before the open one, so if the first event names s1, the
    // click on 2 has already been ignored.
    server.action_invoked(2);
    server.action_invoked(1);
    std::string const event = R"({"event":"task-notification:open-session","payload":{"sessionId":)";
    EXPECT_EQ(invoke.line_starting(event), event + R"("s1"}})");
    EXPECT_EQ(invoke.finish(), 0) << invoke.err();
    EXPECT_EQ(server.calls("CloseNotification"), std::vector<std::string> { "[<uint32 1>]" })
        << "only the notification still on screen is closed at exit";
}

TEST_F(TaskNotificationsTest, WithoutAServerTheShowFailsAndALaterShowStartsAgain)
{
    PrivateBus bus(m_folder);
    BusClient client(bus.address());
    InvokeSession invoke(m_folder, invoke_env(bus.address()));
    // The bus itself works, but nobody owns the notification service's name on it, hence
    // ServiceUnknown and not a connection error.
    auto const failed = invoke.answer(invoke.send(show_line("n1", "s1")));
    EXPECT_NE(failed.find(R"(error: "Windows notification sender initialization failed: )"), std::string::npos)
        << failed << invoke.out();
    EXPECT_NE(failed.find("(org.freedesktop.DBus.Error.ServiceUnknown)"), std::string::npos) << failed;

    // The same process gets its server only now. The repeated show succeeds only if the earlier
    // failure was not kept as a lasting state.
    MockNotificationServer server(m_folder, bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    EXPECT_EQ(invoke.answer(invoke.send(show_line("n1", "s1"))), "true");
    EXPECT_EQ(invoke.finish(), 0) << invoke.err();
}

TEST_F(TaskNotificationsTest, PermissionFollowsTheServerAndTheBus)
{
    std::string const path = "Settings \u2192 System \u2192 Notifications \u2192 Kelvo-Enterprise";
    // OrderedJson keeps the keys in the order written here, so the expected text can be compared
    // with the dumped answer directly. An empty reason stands for JSON null.
    auto const answer = [&](std::string const& status, std::string const& reason) {
        return OrderedJson { { "status", status }, { "reason", reason.empty() ? OrderedJson() : OrderedJson(reason) },
                             { "canRequest", false }, { "canOpenSettings", true }, { "settingsPath", path } }.dump();
    };
    std::vector<std::string> const queries { R"({"cmd":"get_task_notification_permission"})",
                                             R"({"cmd":"request_task_notification_permission"})" };
    PrivateBus bus(m_folder);
    BusClient client(bus.address());
    EXPECT_EQ(run_invoke(queries, invoke_env(bus.address())),
              (std::vector<std::string> { answer("unavailable", "missing_identity"), answer("unavailable", "missing_identity") }));

    MockNotificationServer server(m_folder, bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    EXPECT_EQ(run_invoke(queries, invoke_env(bus.address())),
              (std::vector<std::string> { answer("allowed", ""), answer("allowed", "") }));
    // The server stays up and reachable; this property alone turns the answer from allowed to
    // blocked.
    server.add_property("Inhibited", g_variant_new_boolean(TRUE));
    EXPECT_EQ(run_invoke({ queries[0] }, invoke_env(bus.address()))[0], answer("blocked", "global_disabled"));

    // No socket exists at this address, so the query itself fails and the answer is a bare error
    // string, not a status object.
    EXPECT_EQ(run_invoke({ queries[0] }, invoke_env("unix:path=" + (m_folder / "no-bus").string()))[0], R"("query_failed")");

    // The reply now takes a second, while the scale of 0.1 set below shortens the wait, so the
    // query ends as a timeout. This comes last because the slow method stays on the server.
    server.add_method("GetCapabilities", "", "as", "__import__('time').sleep(1.0); ret = []");
    auto env = invoke_env(bus.address());
    env["KELVO_INVOKE_WAIT_SCALE"] = "0.1";
    EXPECT_EQ(run_invoke({ queries[0] }, env)[0], R"("query_timeout")");
}

TEST_F(TaskNotificationsTest, SettingsOpenWithTheFirstProgramOnPath)
{
    auto const programs = m_folder / "bin";
    fs::create_directories(programs);
    auto const record = m_folder / "opened";
    std::ofstream(programs / "systemsettings") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
    fs::permissions(programs / "systemsettings", fs::perms::owner_all);
    auto env = invoke_env("unix:path=" + (m_folder / "no-bus").string());
    // PATH is replaced, not extended, so a settings program installed on the machine cannot be
    // started instead. The dead bus address shows that opening the settings needs no session bus.
    env["PATH"] = programs.string();
    EXPECT_EQ(run_invoke({ R"({"cmd":"open_task_notification_settings"})" }, env)[0], "null");
    // The file is polled because the answer may come before the started script has written it.
    EXPECT_TRUE(test_support::wait_until([&] { return read_file_text(record) == "kcm_notifications\n"; }))
        << read_file_text(record);

    // This folder is never created, so no program can be found and the request must report an
    // error.
    env["PATH"] = (m_folder / "empty").string();
    EXPECT_EQ(run_invoke({ R"({"cmd":"open_task_notification_settings"})" }, env)[0], R"("open_settings_failed")");
}

TEST_F(TaskNotificationsTest, TheActivationOnlyStartEndsAtTheServersClickWithoutAWindow)
{
    PrivateBus bus(m_folder);
    BusClient client(bus.address());
    MockNotificationServer server(m_folder, bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    auto env = invoke_env(bus.address());
    // No such display exists, so an attempt to open a window would fail; a clean exit shows that
    // none was needed.
    env["DISPLAY"] = ":kelvo-no-display";
    Background kelvo({ test_support::build_path("kelvo"), "--kelvo-toast-activation" }, env, m_folder / "kelvo");
    ASSERT_TRUE(kelvo.started());
    // The click may come before the program listens; the server clicks until it has been heard.
    std::optional<int> exit_code;
    test_support::wait_until([&] {
        // Nothing in this test showed a notification 7, so this start must accept a click whose id
        // it does not know, unlike a running session.
        server.action_invoked(7);
        exit_code = kelvo.wait_for_exit(std::chrono::milliseconds(50));
        return exit_code.has_value();
    });
    // If the program never ends, the optional stays empty, which does not equal 0, so a hang fails
    // here too.
    EXPECT_EQ(exit_code, 0) << kelvo.err();
    EXPECT_FALSE(fs::exists(m_folder / "data" / "applications")) << "an activation-only start registers nothing";
}

} // namespace
