// FIXME: placeholder until the full table lands.
#include "app/bridge/command_table.h"

namespace command_table {

static std::vector<CommandSpec> build()
{
    std::vector<CommandSpec> table;
    table.push_back({.name = "ping", .kind = CommandKind::Inline});
    return table;
}

std::span<CommandSpec const> all()
{
    static std::vector<CommandSpec> const s_table = build();
    return s_table;
}

std::optional<std::size_t> find(std::string_view name)
{
    auto table = all();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].name == name)
            return i;
    }
    return std::nullopt;
}

} // namespace command_table
