/*
 * Holds the command declarations in one table built on the first call to all() or find(), and kept
 * until the program ends. Entries stay in the order they were added, while a second list sorted by
 * name leads back to their positions, so a lookup is a binary search and its result indexes all().
 */
#include "core/bridge/command_table.h"

#include "core/bridge/command_table_entries.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace command_table {

namespace {

struct NamedIndex {
    std::string_view name;
    std::size_t index = 0;
};

struct Table {
    std::vector<CommandSpec> entries;
    std::vector<NamedIndex> by_name; // sorted by name, for an exact search that allocates nothing
};

} // namespace

// The order of these calls fixes the positions that find() returns.
static std::vector<CommandSpec> build_entries()
{
    using namespace command_table_detail;
    std::vector<CommandSpec> entries;
    add_shell_commands(entries);
    add_conversation_commands(entries);
    add_workspace_commands(entries);
    add_attachment_commands(entries);
    add_account_commands(entries);
    add_template_commands(entries);
    add_marketplace_commands(entries);
    add_desktop_commands(entries);
    return entries;
}

static Table build()
{
    Table table{.entries = build_entries(), .by_name = {}};
    table.by_name.reserve(table.entries.size());
    for (std::size_t i = 0; i < table.entries.size(); ++i)
        table.by_name.push_back(NamedIndex{.name = table.entries[i].name, .index = i});
    std::ranges::sort(table.by_name, {}, &NamedIndex::name);
    // Checked only when assertions are enabled. Sorting has put equal names side by side, so
    // comparing neighbours is enough.
    assert(std::ranges::adjacent_find(table.by_name, {}, &NamedIndex::name) == table.by_name.end() &&
           "command names are unique");
    return table;
}

static Table const& table()
{
    static Table const s_table = build();
    return s_table;
}

std::span<CommandSpec const> all() { return table().entries; }

std::optional<std::size_t> find(std::string_view name)
{
    auto const& by_name = table().by_name;
    // lower_bound gives the first name not less than the one sought, which may be a different
    // command, hence the equality test.
    auto found = std::ranges::lower_bound(by_name, name, {}, &NamedIndex::name);
    if (found == by_name.end() || found->name != name)
        return std::nullopt;
    return found->index;
}

} // namespace command_table
