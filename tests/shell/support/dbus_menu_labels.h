// Test helper: the root entries of a com.canonical.dbusmenu GetLayout reply, in order.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace shell_test {

struct MenuEntry {
    std::int32_t id = 0;
    std::string label;
};

inline std::vector<MenuEntry> menu_entries(GVariant* reply)
{
    std::vector<MenuEntry> entries;
    std::uint32_t revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        std::int32_t id = 0;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
        char const* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label))
            entries.push_back({.id = id, .label = label});
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return entries;
}

inline std::vector<std::string> menu_labels(GVariant* reply)
{
    std::vector<std::string> labels;
    for (auto& entry : menu_entries(reply))
        labels.push_back(std::move(entry.label));
    return labels;
}

// The identifier of the root entry with that label, or -1.
inline std::int32_t menu_entry_id(GVariant* reply, std::string const& wanted)
{
    for (auto const& entry : menu_entries(reply)) {
        if (entry.label == wanted)
            return entry.id;
    }
    return -1;
}

} // namespace shell_test
