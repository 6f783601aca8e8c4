/*
 * Gathers an application's settings in m_assembly through chained calls that return the same
 * builder. Scripts, page load hooks and navigation plugins add up in call order, the plugin flags
 * are only switched on, and the other setters keep the last value given. Hooks and handlers are
 * stored here, not run.
 */
#include "shell/app_builder.h"

#include <utility>

namespace shell {

std::string_view page_load_phase_name(PageLoadPhase phase)
{
    switch (phase) {
    case PageLoadPhase::Started:
        return "Started";
    case PageLoadPhase::Finished:
        return "Finished";
    }
    // Reaching this is undefined behaviour, so a phase added to the enum needs its own case above.
    std::unreachable();
}

AppBuilder& AppBuilder::append_initialization_script(std::string_view script)
{
    // Nothing is put between scripts, so each must end its last statement itself: `a()` then `b()`
    // would join as `a()b()`.
    m_assembly.initialization_script.append(script);
    return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook)
{
    m_assembly.page_load_hooks.push_back(std::move(hook));
    return *this;
}

AppBuilder& AppBuilder::plugin(NavigationPlugin plugin)
{
    m_assembly.navigation_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::shell_open_plugin()
{
    m_assembly.plugins.shell_open = true;
    return *this;
}

AppBuilder& AppBuilder::dialog_plugin()
{
    m_assembly.plugins.dialog = true;
    return *this;
}

AppBuilder& AppBuilder::file_system_plugin()
{
    m_assembly.plugins.file_system = true;
    return *this;
}

AppBuilder& AppBuilder::clipboard_plugin()
{
    m_assembly.plugins.clipboard = true;
    return *this;
}

AppBuilder& AppBuilder::global_shortcut_plugin(ShortcutHandler handler)
{
    m_assembly.plugins.global_shortcut = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::single_instance_plugin(SingleInstanceCallback callback)
{
    m_assembly.plugins.single_instance = std::move(callback);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_assembly.setup = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler)
{
    m_assembly.invoke_handler = std::move(handler);
    return *this;
}

} // namespace shell
