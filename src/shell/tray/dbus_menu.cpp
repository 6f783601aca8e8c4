/*
 * Publishes a flat tray menu on D-Bus through the com.canonical.dbusmenu interface. After
 * export_on has registered the object, GIO passes incoming calls to Callbacks, which answers them
 * from the menu's entries and passes clicks to the handler. An item's id is its position: 0 is the
 * root and the entry at index i has id i + 1, so the order of the entries must not change while
 * hosts hold ids. set_label is the path in the other direction: it changes an entry, raises the
 * revision that GetLayout reports and signals the hosts.
 */
#include "shell/tray/dbus_menu.h"

#include "shell/tray/gerror_message.h"
#include "support/str_cat.h"

#include <gio/gio.h>

#include <algorithm>
#include <optional>

namespace windows_tray {

namespace {

// Names the interface in the emitted signals and must stay equal to the name inside MENU_XML,
// under which the object is registered.
constexpr char const* MENU_INTERFACE = "com.canonical.dbusmenu";

// GIO checks incoming calls against this description and refuses wrong argument types itself, so
// method_call unpacks its parameters without testing them. A signature changed here must be
// changed in the matching format string there too.
constexpr char const* MENU_XML = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

// Whether a property is wanted: an empty list of names asks for all of them.
bool wanted(std::vector<std::string> const& names, std::string_view name)
{
    // For names {"label"}, "label" is wanted and "enabled" is not; for an empty list both are.
    return names.empty() || std::ranges::find(names, name) != names.end();
}

std::vector<std::string> string_list(GVariant* strings)
{
    std::vector<std::string> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    char const* text = nullptr;
    // "&s" lends a pointer into the variant without copying. The list makes its own copies, so
    // callers may drop the variant afterwards.
    while (g_variant_iter_next(&iter, "&s", &text))
        list.emplace_back(text);
    return list;
}

std::vector<std::int32_t> int_list(GVariant* ints)
{
    std::vector<std::int32_t> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, ints);
    std::int32_t value = 0;
    while (g_variant_iter_next(&iter, "i", &value))
        list.push_back(value);
    return list;
}

// The result is a floating reference, which the "@ai" of the enclosing g_variant_new takes over.
// The builder is given the type up front, so an empty vector still makes a valid empty array.
GVariant* int_array(std::vector<std::int32_t> const& values)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
    for (auto value : values)
        g_variant_builder_add(&builder, "i", value);
    return g_variant_builder_end(&builder);
}

} // namespace

// The D-Bus side of the menu; DbusMenu's members are reached through this friend-like holder.
struct DbusMenu::Callbacks {
    // Turns an id into an index: with three entries, 1 gives 0 and 3 gives 2, while 0, 4 and
    // negative ids give nothing. The root is therefore not found here and callers have to treat it
    // separately.
    static std::optional<std::size_t> entry_index(DbusMenu const& menu, std::int32_t id)
    {
        if (id < 1 || static_cast<std::size_t>(id) > menu.m_entries.size())
            return std::nullopt;
        return static_cast<std::size_t>(id - 1);
    }

    // The id must have passed known(): the index is dereferenced without a test. Returns a
    // floating a{sv} that the caller has to sink or hand to a container.
    static GVariant* properties(DbusMenu const& menu, std::int32_t id, std::vector<std::string> const& names)
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        // The root has no entry behind it; its one property tells the host that it has children to
        // show.
        if (id == 0) {
            if (wanted(names, "children-display"))
                g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
            return g_variant_builder_end(&builder);
        }
        auto const& entry = menu.m_entries[*entry_index(menu, id)];
        if (wanted(names, "label"))
            g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
        // Enabled and visible are constants, not read from the entry, so each entry is shown and
        // can be clicked.
        if (wanted(names, "enabled"))
            g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (wanted(names, "visible"))
            g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
        return g_variant_builder_end(&builder);
    }

    // One node (ia{sv}av); the root carries the entries unless the depth is 0.
    static GVariant* layout(DbusMenu const& menu, std::int32_t id, std::int32_t depth, std::vector<std::string> const& names)
    {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // Only the root has children, so the recursion ends after one level whatever the depth. A
        // depth of -1, which stands for no limit, becomes -2 for the entries and does no harm; a
        // depth of 1 becomes 0.
        if (id == 0 && depth != 0) {
            for (std::size_t i = 0; i < menu.m_entries.size(); ++i) {
                auto const child = static_cast<std::int32_t>(i + 1);
                g_variant_builder_add(&children, "v", layout(menu, child, depth - 1, names));
            }
        }
        // "@" inserts the two finished variants as they are and takes over their floating
        // references, so nothing is left to free here.
        return g_variant_new("(i@a{sv}@av)", id, properties(menu, id, names), g_variant_builder_end(&children));
    }

    // Guards the calls to properties() and layout() for ids that come from a host.
    static bool known(DbusMenu const& menu, std::int32_t id) { return id == 0 || entry_index(menu, id).has_value(); }

    // Answering uses up the invocation, so the caller must return right after this and not answer
    // a second time.
    static void invalid_id(GDBusMethodInvocation* invocation, std::int32_t id)
    {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item with id %d", id);
    }

    static void handle_event(DbusMenu& menu, std::int32_t id, std::string_view event)
    {
        auto const index = entry_index(menu, id);
        // Events for the root, kinds other than "clicked" and clicks without a handler are dropped
        // silently; the host has had its answer by then.
        if (!index || event != "clicked" || !menu.m_on_click)
            return;
        // A copy: the handler may change labels, which must not disturb the id it was given.
        std::string const entry_id = menu.m_entries[*index].id;
        menu.m_on_click(entry_id);
    }

    static void method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data)
    {
        auto& menu = *static_cast<DbusMenu*>(user_data);
        std::string_view const name = method;
        if (name == "GetLayout") {
            std::int32_t parent = 0;
            std::int32_t depth = 0;
            GVariant* names = nullptr;
            // "@as" hands out a new reference, which is released once the names have been copied.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            auto const wanted_names = string_list(names);
            g_variant_unref(names);
            if (!known(menu, parent))
                return invalid_id(invocation, parent);
            // The revision sent with the layout is the number that LayoutUpdated carries, so a
            // host can tell whether its copy is current.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", menu.m_revision, layout(menu, parent, depth, wanted_names)));
            return;
        }
        if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            auto requested = int_list(ids);
            auto const wanted_names = string_list(names);
            g_variant_unref(ids);
            g_variant_unref(names);
            // An empty list of ids asks for all items. The loop includes the upper bound because
            // the root counts too: two entries give the ids 0, 1 and 2.
            if (requested.empty()) {
                for (std::size_t i = 0; i <= menu.m_entries.size(); ++i)
                    requested.push_back(static_cast<std::int32_t>(i));
            }
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
            for (auto id : requested) {
                // Unknown ids are left out of the answer instead of failing the whole call;
                // properties() could not handle them.
                if (known(menu, id))
                    g_variant_builder_add(&builder, "(i@a{sv})", id, properties(menu, id, wanted_names));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
            return;
        }
        if (name == "GetProperty") {
            std::int32_t id = 0;
            char const* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            if (!known(menu, id))
                return invalid_id(invocation, id);
            // Asking for one name gives a dictionary with one property or none, so a name the item
            // does not have shows up as a null lookup below.
            GVariant* all = properties(menu, id, {property});
            GVariant* value = g_variant_lookup_value(all, property, nullptr);
            // The dictionary is still floating; sinking it first makes the reference ours, and the
            // unref then frees it. The looked-up value holds its own reference and outlives it.
            g_variant_unref(g_variant_ref_sink(all));
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "menu item %d has no property %s", id, property);
                return;
            }
            // "v" wraps the value with a reference of its own, so ours is dropped on the next
            // line.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
            return;
        }
        if (name == "Event") {
            std::int32_t id = 0;
            char const* event = nullptr;
            GVariant* data = nullptr;
            std::uint32_t timestamp = 0;
            g_variant_get(parameters, "(i&svu)", &id, &event, &data, &timestamp);
            // The event's data is not used, but "v" returned a reference that has to be released.
            g_variant_unref(data);
            if (!known(menu, id))
                return invalid_id(invocation, id);
            // Copied because the text lies inside the parameters, which belong to the invocation
            // and may be gone once the answer is sent.
            std::string const event_id = event;
            // Answer first: the handler may end the application.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            handle_event(menu, id, event_id);
            return;
        }
        if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            std::vector<std::pair<std::int32_t, std::string>> accepted;
            std::vector<std::int32_t> errors;
            std::int32_t id = 0;
            char const* event = nullptr;
            GVariant* data = nullptr;
            std::uint32_t timestamp = 0;
            // Unlike g_variant_iter_loop, this call does not free the values of the previous
            // round, hence the unref in the body. The event text is only borrowed, and accepted
            // stores a copy.
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
                g_variant_unref(data);
                if (known(menu, id))
                    accepted.emplace_back(id, event);
                else
                    errors.push_back(id);
            }
            g_variant_iter_free(events);
            // As with Event, the answer goes out before any handler runs. With two entries and
            // events for the ids 1 and 7, idErrors is [7] and the event for 1 is still handled.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(errors)));
            for (auto const& [accepted_id, accepted_event] : accepted)
                handle_event(menu, accepted_id, accepted_event);
            return;
        }
        if (name == "AboutToShow") {
            std::int32_t id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (!known(menu, id))
                return invalid_id(invocation, id);
            // Hosts learn of changes through the signals of set_label, so nothing has to be
            // fetched again before the menu opens.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
            return;
        }
        if (name == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(parameters, "(@ai)", &ids);
            std::vector<std::int32_t> errors;
            for (auto id : int_list(ids)) {
                if (!known(menu, id))
                    errors.push_back(id);
            }
            g_variant_unref(ids);
            // The first list, updatesNeeded, is empty for the same reason that AboutToShow answers
            // FALSE; the second names the unknown ids.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", int_array({}), int_array(errors)));
            return;
        }
        // GIO turns away methods that MENU_XML does not declare, so this answers for one that is
        // declared there but has no branch above. Without it the caller would get no reply.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
    }

    // The values are the same for any menu, so the user data is ignored. Their types have to match
    // those in MENU_XML.
    static GVariant* get_property(GDBusConnection*, char const*, char const*, char const*, char const* property,
                                  GError** error, gpointer)
    {
        std::string_view const name = property;
        if (name == "Version")
            return g_variant_new_uint32(3);
        if (name == "TextDirection")
            return g_variant_new_string("ltr");
        if (name == "Status")
            return g_variant_new_string("normal");
        if (name == "IconThemePath")
            return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
        // GIO expects an error to be set whenever the getter returns null.
        return nullptr;
    }
};

std::expected<std::unique_ptr<DbusMenu>, std::string> DbusMenu::export_on(GDBusConnection* connection,
                                                                         std::string object_path,
                                                                         std::vector<TrayMenuEntry> entries,
                                                                         ClickHandler on_click)
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(MENU_XML, &error);
    if (!node)
        return std::unexpected(str_cat("menu interface description: ", take_message(error)));
    // There is no setter because MENU_XML declares the properties as read-only.
    static GDBusInterfaceVTable const VTABLE = {
        .method_call = &Callbacks::method_call,
        .get_property = &Callbacks::get_property,
        .set_property = nullptr,
        .padding = {},
    };
    std::unique_ptr<DbusMenu> menu(new DbusMenu());
    // The menu keeps its own reference to the connection, since the destructor needs it to
    // unregister; it is given back there.
    menu->m_connection = G_DBUS_CONNECTION(g_object_ref(connection));
    menu->m_path = std::move(object_path);
    menu->m_entries = std::move(entries);
    // The members are filled in before the registration, because calls may be dispatched once the
    // object is registered and they read these fields.
    menu->m_on_click = std::move(on_click);
    // Safe: the destructor unregisters the object before the menu goes away, and no call is dispatched after.
    menu->m_registration = g_dbus_connection_register_object(connection, menu->m_path.c_str(), node->interfaces[0],
                                                             &VTABLE, menu.get(), nullptr, &error);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go whether or not registering succeeded.
    g_dbus_node_info_unref(node);
    // Zero is GIO's sign of failure. Returning here destroys the menu, whose destructor then skips
    // the unregistering and only drops the connection.
    if (menu->m_registration == 0)
        return std::unexpected(str_cat("cannot export the tray menu: ", take_message(error)));
    return menu;
}

DbusMenu::~DbusMenu()
{
    // Unregistering has to come before the unref below, which may release the last reference to
    // the connection.
    if (m_registration != 0)
        g_dbus_connection_unregister_object(m_connection, m_registration);
    if (m_connection)
        g_object_unref(m_connection);
}

std::expected<void, std::string> DbusMenu::set_label(std::string_view entry_id, std::string label)
{
    auto const found = std::ranges::find(m_entries, entry_id, &TrayMenuEntry::id);
    if (found == m_entries.end())
        return std::unexpected(str_cat("no tray menu entry ", entry_id));
    // An unchanged label leaves the revision alone and sends no signals, so callers may set the
    // same text repeatedly without making hosts reload.
    if (found->label == label)
        return {};
    found->label = std::move(label);
    // Raised before the signals go out, so a host that answers them with GetLayout sees the new
    // number together with the new label.
    ++m_revision;
    // The inverse of entry_index: the second entry is at offset 1 and has id 2.
    auto const id = static_cast<std::int32_t>(found - m_entries.begin() + 1);

    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // The filter limits the update to the property that changed; the label must already be stored,
    // as properties() reads it from the entry.
    g_variant_builder_add(&updated, "(i@a{sv})", id, Callbacks::properties(*this, id, {"label"}));
    GVariantBuilder removed;
    // Left empty because no property is taken away, but the signal's signature still requires the
    // array.
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    // Emission failures only mean the connection is gone; the next host to ask reads the new label.
    g_dbus_connection_emit_signal(m_connection, nullptr, m_path.c_str(), MENU_INTERFACE, "ItemsPropertiesUpdated",
                                  g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                                g_variant_builder_end(&removed)),
                                  nullptr);
    // Parent 0 names the root, so hosts that go by the layout rather than by single properties
    // fetch the whole menu again.
    g_dbus_connection_emit_signal(m_connection, nullptr, m_path.c_str(), MENU_INTERFACE, "LayoutUpdated",
                                  g_variant_new("(ui)", m_revision, 0), nullptr);
    return {};
}

} // namespace windows_tray
