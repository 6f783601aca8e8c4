// Test helper: the labels of the root entries in a com.canonical.dbusmenu GetLayout reply, in order.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace shell_test {

inline std::vector<std::string> menu_labels(GVariant* reply)
{
    std::vector<std::string> labels;
    std::uint32_t revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* properties = g_variant_get_child_value(child, 1);
        char const* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label))
            labels.emplace_back(label);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return labels;
}

// The identifier of the root entry with that label, or -1.
inline std::int32_t menu_entry_id(GVariant* reply, std::string const& wanted)
{
    std::int32_t found = -1;
    std::uint32_t revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        std::int32_t id = 0;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
        char const* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label) && wanted == label)
            found = id;
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return found;
}

} // namespace shell_test
