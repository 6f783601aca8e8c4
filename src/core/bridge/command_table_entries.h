// Private to the command table: the builders its entries are written with, and the functions that
// append each area's entries in registration order. Only command_table*.cpp include this.
#pragma once

#include "core/bridge/command_spec.h"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace command_table_detail {

using ArgList = std::initializer_list<ArgSpec>;

inline CommandSpec answered_inline(std::string_view name, ArgList args = {})
{
    return CommandSpec{.name = name, .kind = CommandKind::Inline, .args = args};
}

inline CommandSpec synchronous(std::string_view name, ArgList args = {})
{
    return CommandSpec{.name = name, .kind = CommandKind::Synchronous, .args = args};
}

inline CommandSpec asynchronous(std::string_view name, ArgList args = {})
{
    return CommandSpec{.name = name, .kind = CommandKind::Asynchronous, .args = args};
}

// An asynchronous command whose body hands part of its work to the blocking pool.
inline CommandSpec asynchronous_blocking(std::string_view name, ArgList args = {})
{
    return CommandSpec{
        .name = name, .kind = CommandKind::Asynchronous, .blocking = BlockingWork::BlockingPool, .args = args};
}

// The shared states, under the parameter names that their failure texts use.
inline ArgSpec gateway_state() { return arg::state(StateType::GatewayRuntimeState, "gatewayState"); }
inline ArgSpec renderer_fs_state() { return arg::state(StateType::RendererFsAccess, "state"); }
inline ArgSpec capture_manager() { return arg::state(StateType::ScreenshotCaptureManager, "manager"); }
inline ArgSpec broker_state(std::string_view key = "state")
{
    return arg::state(StateType::TemplatePackageBrokerState, key);
}
inline ArgSpec template_upload_registry()
{
    return arg::state(StateType::TemplateUploadCancellationRegistry, "registry");
}
inline ArgSpec knowledge_upload_registry()
{
    return arg::state(StateType::KnowledgeUploadCancellationRegistry, "registry");
}

// A JSON object whose every member value is a string, such as a set of request headers.
inline ArgSpec text_map(std::string_view key)
{
    ArgSpec spec = arg::object(key);
    spec.element = ValueType::Text;
    return spec;
}

inline ArgSpec optional_text(std::string_view key) { return arg::optional(arg::text(key)); }

// One function per area, each appending its entries in registration order.
void add_shell_commands(std::vector<CommandSpec>& table);         // shell, logging, Gateway diagnostics
void add_conversation_commands(std::vector<CommandSpec>& table);  // conversations and sessions
void add_workspace_commands(std::vector<CommandSpec>& table);     // workspace, tooling, connectors
void add_attachment_commands(std::vector<CommandSpec>& table);    // attachments and screen capture
void add_account_commands(std::vector<CommandSpec>& table);       // sign-in and knowledge storage
void add_template_commands(std::vector<CommandSpec>& table);      // template packages
void add_marketplace_commands(std::vector<CommandSpec>& table);   // marketplace and usage service
void add_desktop_commands(std::vector<CommandSpec>& table);       // self-update, notifications, paths

} // namespace command_table_detail
