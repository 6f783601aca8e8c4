// The badge on the real tray: kelvo-invoke in its window shell, its StatusNotifierItem on a private bus, read the
// way a panel reads it (the IconPixmap and ToolTip properties).
#include <gtest/gtest.h>

#include "notification_server.h"

#include "core/context/window_icon.h"
#include "platform/notifications/badge.h"
#include "support/temp_dir.h"

namespace {

using namespace notification_test;
using namespace std::chrono_literals;

// Starts kelvo-invoke with its window shell on a private bus, finds its tray item among the bus
// names, sets a badge and reads the tooltip and pixmap back over D-Bus. The pixels are compared
// with the same badge drawn inside the test, then with the plain icon after the count returns to
// zero. Start-up has to finish first, which the ping waits for; after each badge request the view
// is polled until its tooltip changes, and only then are its pixels examined.
constexpr auto BADGE_GUI_START_DEADLINE = 240s;
constexpr auto BADGE_GUI_STEP_DEADLINE = 60s;

// Gives an empty string both when the call fails and when no item is registered yet, so the caller
// can simply poll it. With several matches the last one listed wins.
std::string badge_gui_item_name(BusClient& client)
{
    GVariant* reply = client.call("org.freedesktop.DBus", "org.freedesktop.DBus", "ListNames", nullptr, nullptr,
                                  "/org/freedesktop/DBus");
    std::string found;
    if (!reply)
        return found;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    gchar* name = nullptr;
    while (g_variant_iter_next(names, "s", &name)) {
        if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-"))
            found = name;
        // Reading with the "s" format hands out a fresh copy of each name, which has to be freed
        // on every round.
        g_free(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

// Returns the value out of its variant wrapper, or null when the call fails. The value holds its
// own reference and outlives the reply, so the caller must unref it.
GVariant* badge_gui_property(BusClient& client, std::string const& item, char const* property)
{
    GVariant* reply = client.call(item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), nullptr,
                                  "/StatusNotifierItem");
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The tooltip's title and the first icon pixmap as width, height and ARGB bytes.
struct BadgeGuiView {
    std::string tooltip;
    int width = 0;
    int height = 0;
    // Four bytes per pixel, row after row without padding, so a 32 by 32 icon takes 4096 bytes.
    // Empty when no pixmap could be read.
    std::vector<std::uint8_t> argb;
};

// The two properties are read in separate calls, and a failed one leaves its fields at their
// defaults. The tooltip comes first, so the pixmap in a view is read after the tooltip that the
// test waits for.
BadgeGuiView badge_gui_view(BusClient& client, std::string const& item)
{
    BadgeGuiView view;
    if (GVariant* tooltip = badge_gui_property(client, item, "ToolTip")) {
        // The ToolTip structure holds icon name, icon pixmaps, title and description, so the title
        // is child 2.
        GVariant* title = g_variant_get_child_value(tooltip, 2);
        view.tooltip = g_variant_get_string(title, nullptr);
        g_variant_unref(title);
        g_variant_unref(tooltip);
    }
    if (GVariant* pixmaps = badge_gui_property(client, item, "IconPixmap")) {
        if (g_variant_n_children(pixmaps) > 0) {
            GVariant* first = g_variant_get_child_value(pixmaps, 0);
            GVariant* bytes = nullptr;
            g_variant_get(first, "(ii@ay)", &view.width, &view.height, &bytes);
            gsize size = 0;
            auto const* data = static_cast<std::uint8_t const*>(g_variant_get_fixed_array(bytes, &size, 1));
            // The data pointer belongs to the bytes variant, so the copy has to be made before the
            // unref below.
            view.argb.assign(data, data + size);
            g_variant_unref(bytes);
            g_variant_unref(first);
        }
        g_variant_unref(pixmaps);
    }
    return view;
}

// A pixel as R, G, B, A from the protocol's A, R, G, B.
std::array<std::uint8_t, 4> badge_gui_pixel(BadgeGuiView const& view, int x, int y)
{
    // For x 22, y 10 and width 32 this is (320 + 22) * 4 = 1368: alpha sits there and red at 1369.
    auto const at = std::size_t(y * view.width + x) * 4;
    return { view.argb[at + 1], view.argb[at + 2], view.argb[at + 3], view.argb[at] };
}

std::array<std::uint8_t, 4> badge_gui_rgba(std::span<std::uint8_t const> rgba, int x, int y, int width)
{
    auto const at = std::size_t(y * width + x) * 4;
    return { rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3] };
}

TEST(TrayBadgeOnThePanel, TheCountShowsOnTheIconAndZeroRestoresIt)
{
    test_support::TempDir root("kelvo-badge-gtk");
    PrivateBus bus(root.path());
    BusClient client(bus.address());
    ASSERT_TRUE(client.connected());
    InvokeSession invoke(root.path(),
                         { { "HOME", (root.path() / "home").string() },
                           { "XDG_CACHE_HOME", (root.path() / "cache").string() },
                           { "XDG_DATA_HOME", (root.path() / "data").string() },
                           { "DBUS_SESSION_BUS_ADDRESS", bus.address() },
                           { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" } },
                         { "--gtk" });
    ASSERT_EQ(invoke.answer(invoke.send(R"({"cmd":"ping"})"), BADGE_GUI_START_DEADLINE), R"("pong")") << invoke.err();
    std::string item;
    // The item may reach the bus later than the answer to the ping, so its name is polled for.
    ASSERT_TRUE(test_support::wait_until([&] { return !(item = badge_gui_item_name(client)).empty(); },
                                         BADGE_GUI_STEP_DEADLINE));

    auto const badge = R"({"cmd":"set_task_notification_badge","args":{"count":12,"tooltip":"12 tasks"}})";
    ASSERT_EQ(invoke.answer(invoke.send(badge), BADGE_GUI_STEP_DEADLINE), "null") << invoke.err();
    BadgeGuiView shown;
    ASSERT_TRUE(test_support::wait_until([&] { return (shown = badge_gui_view(client, item)).tooltip == "12 tasks"; },
                                         BADGE_GUI_STEP_DEADLINE));
    ASSERT_EQ(shown.width, 32);
    ASSERT_EQ(shown.argb.size(), 32u * 32u * 4u);
    // These fixed colours matter besides the full comparison below: if the drawing code drew
    // nothing, both sides there would still agree.
    EXPECT_EQ(badge_gui_pixel(shown, 22, 10), (std::array<std::uint8_t, 4> { 218, 40, 55, 255 }));
    EXPECT_EQ(badge_gui_pixel(shown, 15, 5), (std::array<std::uint8_t, 4> { 255, 255, 255, 255 }));
    auto const icon = app_context::default_window_icon();
    auto const drawn = notifications::draw_task_badge(windows_tray::copy_tray_image(icon.rgba, icon.width, icon.height), 12);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(badge_gui_pixel(shown, x, y), badge_gui_rgba(drawn.rgba, x, y, 32))
                << "the panel sees the badge over the application icon at " << x << "," << y;
    auto const plain = R"({"cmd":"set_task_notification_badge","args":{"count":0,"tooltip":"ignored"}})";
    ASSERT_EQ(invoke.answer(invoke.send(plain), BADGE_GUI_STEP_DEADLINE), "null") << invoke.err();
    BadgeGuiView restored;
    ASSERT_TRUE(test_support::wait_until([&] { return (restored = badge_gui_view(client, item)).tooltip == "Kelvo"; },
                                         BADGE_GUI_STEP_DEADLINE));
    // Checked before the loops because they use the restored size to index the icon's own buffer
    // as well.
    ASSERT_EQ(restored.argb.size(), icon.rgba.size());
    for (int y = 0; y < restored.height; ++y)
        for (int x = 0; x < restored.width; ++x)
            ASSERT_EQ(badge_gui_pixel(restored, x, y), badge_gui_rgba(icon.rgba, x, y, restored.width)) << x << "," << y;
    EXPECT_EQ(invoke.finish(BADGE_GUI_STEP_DEADLINE), 0) << invoke.err();
}

} // namespace
