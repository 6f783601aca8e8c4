// The tray over a real, private D-Bus daemon: a fake StatusNotifierWatcher and a client that calls the item the
// way a panel does (Activate for a left click, the menu's Event "clicked" for a choice).
#include "shell/tray/tray_state.h"

#include "app/run/temp_home.h"
#include "shell/support/dbus_menu_labels.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char const* WATCHER_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
  </interface>
</node>)XML";

class FakeWindow final : public windows_tray::MainWindowControl {
public:
    explicit FakeWindow(bool visible) : visible(visible) {}
    void show_and_focus() override
    {
        ++shows;
        visible = true;
    }
    void hide() override
    {
        ++hides;
        visible = false;
    }
    bool is_visible() override { return visible; }

    bool visible;
    int shows = 0;
    int hides = 0;
};

class TrayOverDbus : public ::testing::Test {
protected:
    void SetUp() override
    {
        gchar* daemon = g_find_program_in_path("dbus-daemon");
        if (!daemon)
            GTEST_SKIP() << "dbus-daemon is not installed";
        g_free(daemon);
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
        address = g_test_dbus_get_bus_address(m_bus);
        GError* error = nullptr;
        auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        m_client = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        ASSERT_NE(m_client, nullptr) << error->message;
        m_signal = g_dbus_connection_signal_subscribe(m_client, nullptr, "com.canonical.dbusmenu",
                                                      "ItemsPropertiesUpdated", nullptr, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &TrayOverDbus::on_properties_updated,
                                                      this, nullptr);
    }

    void TearDown() override
    {
        tray.reset();
        if (m_watcher_object != 0)
            g_dbus_connection_unregister_object(m_client, m_watcher_object);
        if (m_client) {
            g_dbus_connection_signal_unsubscribe(m_client, m_signal);
            g_dbus_connection_close_sync(m_client, nullptr, nullptr);
            g_object_unref(m_client);
        }
        if (m_bus) {
            g_test_dbus_down(m_bus);
            g_object_unref(m_bus);
        }
        if (m_context) {
            g_main_context_pop_thread_default(m_context);
            g_main_context_unref(m_context);
        }
    }

    void start_watcher()
    {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, &error);
        ASSERT_NE(node, nullptr);
        static GDBusInterfaceVTable const VTABLE{
            .method_call = &TrayOverDbus::watcher_call, .get_property = nullptr, .set_property = nullptr, .padding = {}};
        m_watcher_object = g_dbus_connection_register_object(m_client, "/StatusNotifierWatcher", node->interfaces[0],
                                                             &VTABLE, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        ASSERT_NE(m_watcher_object, 0u);
        GVariant* owned = call_bus("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
        ASSERT_NE(owned, nullptr);
        g_variant_unref(owned);
    }

    void start_tray(bool visible)
    {
        window.emplace(visible);
        auto made = windows_tray::setup_windows_tray(*window, image(), [this] { ++quits; },
                                                     {.item_id = "kelvo", .bus_address = address});
        ASSERT_TRUE(made) << made.error();
        tray = std::move(*made);
    }

    static windows_tray::TrayImage image()
    {
        std::vector<std::uint8_t> rgba(32 * 32 * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = 0x10;
            rgba[i + 1] = 0x20;
            rgba[i + 2] = 0x30;
            rgba[i + 3] = 0xff;
        }
        return windows_tray::copy_tray_image(rgba, 32, 32);
    }

    // Iterates the test's main context until the condition holds or the time is up. A short tick wakes the
    // iteration so the deadline is checked even when no message comes.
    bool iterate_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s)
    {
        GSource* tick = g_timeout_source_new(5);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, m_context);
        auto const deadline = std::chrono::steady_clock::now() + limit;
        bool met = true;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                met = false;
                break;
            }
            g_main_context_iteration(m_context, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        return met;
    }

    struct Reply {
        GVariant* value = nullptr;
        std::string error;
        bool done = false;
    };

    // Calls a method of the tray from the client, as a panel would; null (with the error in `last_error`) on
    // a D-Bus error.
    GVariant* call(char const* path, char const* interface, char const* method, GVariant* parameters,
                   char const* destination = nullptr)
    {
        Reply reply;
        g_dbus_connection_call(
            m_client, destination ? destination : tray->tray_icon().bus_name().c_str(), path, interface, method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& reply = *static_cast<Reply*>(data);
                GError* error = nullptr;
                reply.value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) {
                    reply.error = error->message;
                    g_error_free(error);
                }
                reply.done = true;
            },
            &reply);
        EXPECT_TRUE(iterate_until([&] { return reply.done; }));
        last_error = reply.error;
        return reply.value;
    }

    GVariant* call_bus(char const* method, GVariant* parameters)
    {
        return call("/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters, "org.freedesktop.DBus");
    }

    GVariant* menu(char const* method, GVariant* parameters)
    {
        return call("/MenuBar", "com.canonical.dbusmenu", method, parameters);
    }

    GVariant* item(char const* method, GVariant* parameters)
    {
        return call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, parameters);
    }

    void click(std::int32_t id)
    {
        GVariant* reply = menu("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr) << last_error;
        g_variant_unref(reply);
    }

    void activate()
    {
        GVariant* reply = item("Activate", g_variant_new("(ii)", 10, 10));
        ASSERT_NE(reply, nullptr) << last_error;
        g_variant_unref(reply);
    }

    std::vector<std::string> labels()
    {
        GVariant* reply = menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply)
            return {last_error};
        auto result = shell_test::menu_labels(reply);
        g_variant_unref(reply);
        return result;
    }

    GVariant* item_property(char const* name)
    {
        GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply)
            return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    bool name_has_owner(std::string const& name)
    {
        GVariant* reply = call_bus("NameHasOwner", g_variant_new("(s)", name.c_str()));
        if (!reply)
            return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    static void watcher_call(GDBusConnection*, char const*, char const*, char const*, char const*,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        char const* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        static_cast<TrayOverDbus*>(data)->registered.emplace_back(service);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static void on_properties_updated(GDBusConnection*, char const*, char const*, char const*, char const*,
                                      GVariant* parameters, gpointer data)
    {
        GVariant* updated = g_variant_get_child_value(parameters, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, updated);
        std::int32_t id = 0;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(i@a{sv})", &id, &properties)) {
            char const* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label))
                static_cast<TrayOverDbus*>(data)->signalled_labels.emplace_back(label);
            g_variant_unref(properties);
        }
        g_variant_unref(updated);
    }

    TempHome home;
    std::string address;
    std::optional<FakeWindow> window;
    std::unique_ptr<windows_tray::TrayState> tray;
    int quits = 0;
    std::vector<std::string> registered;
    std::vector<std::string> signalled_labels;
    std::string last_error;

private:
    GMainContext* m_context = nullptr;
    GTestDBus* m_bus = nullptr;
    GDBusConnection* m_client = nullptr;
    unsigned m_watcher_object = 0;
    unsigned m_signal = 0;
};

TEST_F(TrayOverDbus, RegistersWithTheWatcherAndShowsTheIcon)
{
    start_watcher();
    start_tray(true);
    ASSERT_TRUE(iterate_until([&] { return tray->tray_icon().is_registered_with_watcher(); }));
    EXPECT_EQ(registered, std::vector<std::string>{tray->tray_icon().bus_name()});
    EXPECT_TRUE(tray->tray_icon().bus_name().starts_with("org.kde.StatusNotifierItem-"));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Hide Kelvo", "Quit"}));

    GVariant* is_menu = item_property("ItemIsMenu");
    ASSERT_NE(is_menu, nullptr) << last_error;
    EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click must activate, not open the menu";
    g_variant_unref(is_menu);
    GVariant* menu_path = item_property("Menu");
    ASSERT_NE(menu_path, nullptr) << last_error;
    EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
    g_variant_unref(menu_path);

    GVariant* pixmaps = item_property("IconPixmap");
    ASSERT_NE(pixmaps, nullptr) << last_error;
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    std::int32_t width = 0;
    std::int32_t height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    gsize size = 0;
    auto const* data = static_cast<std::uint8_t const*>(g_variant_get_fixed_array(bytes, &size, 1));
    ASSERT_EQ(size, 32u * 32u * 4u);
    EXPECT_EQ((std::vector<std::uint8_t>(data, data + 4)), (std::vector<std::uint8_t>{0xff, 0x10, 0x20, 0x30}));
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
}

TEST_F(TrayOverDbus, AWindowThatStartsHiddenOffersShow)
{
    start_tray(false);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Show Kelvo", "Quit"}));
}

TEST_F(TrayOverDbus, ALeftClickShowsTheWindowAndNeverHidesIt)
{
    start_tray(false);
    activate();
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Hide Kelvo", "Quit"}));
    activate();
    EXPECT_EQ(window->shows, 2) << "a shown window is brought forward and focused again";
    EXPECT_EQ(window->hides, 0);

    for (char const* method : {"SecondaryActivate", "ContextMenu"}) {
        SCOPED_TRACE(method);
        GVariant* reply = item(method, g_variant_new("(ii)", 0, 0));
        ASSERT_NE(reply, nullptr) << last_error;
        g_variant_unref(reply);
    }
    EXPECT_EQ(window->shows, 2);
    EXPECT_EQ(window->hides, 0);
}

TEST_F(TrayOverDbus, TheToggleFollowsTheWindowsRealVisibility)
{
    start_tray(true);
    click(1);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Show Kelvo", "Quit"}));
    ASSERT_TRUE(iterate_until([&] { return !signalled_labels.empty(); })) << "the host is told of the new text";
    EXPECT_EQ(signalled_labels.back(), "Show Kelvo");

    click(1);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Hide Kelvo", "Quit"}));

    // Hidden behind the tray's back (screen capture does that): the text is stale, the toggle still shows it.
    window->visible = false;
    EXPECT_EQ(labels(), (std::vector<std::string>{"Hide Kelvo", "Quit"}));
    click(1);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->hides, 1);
    EXPECT_EQ(window->shows, 2);
    EXPECT_EQ(quits, 0);
}

TEST_F(TrayOverDbus, QuitRunsTheExitPathAndOtherEventsDoNothing)
{
    start_tray(true);
    GVariant* hovered = menu("Event", g_variant_new("(isvu)", 2, "hovered", g_variant_new_int32(0), 0u));
    ASSERT_NE(hovered, nullptr) << last_error;
    g_variant_unref(hovered);
    EXPECT_EQ(quits, 0);
    click(2);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window->visible) << "quitting leaves the window to the exit";

    EXPECT_EQ(menu("Event", g_variant_new("(isvu)", 7, "clicked", g_variant_new_int32(0), 0u)), nullptr);
    EXPECT_NE(last_error.find("no menu item with id 7"), std::string::npos) << last_error;
}

TEST_F(TrayOverDbus, WithoutAWatcherTheItemKeepsItsNameAndRegistersWhenOneAppears)
{
    start_tray(true);
    ASSERT_TRUE(iterate_until([&] { return home.all_logs().find("tray.host_unavailable") != std::string::npos; }))
        << "no host is visible, and the log says so";
    EXPECT_FALSE(tray->tray_icon().is_registered_with_watcher());
    EXPECT_TRUE(name_has_owner(tray->tray_icon().bus_name()));
    activate();
    EXPECT_EQ(window->shows, 1);

    start_watcher();
    ASSERT_TRUE(iterate_until([&] { return tray->tray_icon().is_registered_with_watcher(); }));
    EXPECT_EQ(registered, std::vector<std::string>{tray->tray_icon().bus_name()});
}

TEST_F(TrayOverDbus, DroppingTheStateTakesTheIconOffTheBus)
{
    start_tray(true);
    std::string const name = tray->tray_icon().bus_name();
    ASSERT_TRUE(name_has_owner(name));
    tray.reset();
    EXPECT_TRUE(iterate_until([&] { return !name_has_owner(name); }));
}

TEST(TrayWindowOperations, WorkWithoutATray)
{
    FakeWindow window(false);
    windows_tray::show_main_window(window, nullptr);
    EXPECT_TRUE(window.visible);
    windows_tray::hide_main_window(window, nullptr);
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(window.shows, 1);
    EXPECT_EQ(window.hides, 1);
}

} // namespace
