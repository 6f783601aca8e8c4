// The bodies of the installed-template commands this folder answers: the conditional save of a template's
// TEMPLATE.md or WORKFLOW.md (template_commit_update) and the package export (template_package_broker_export_v2).
// Both run on asynchronous command tasks; the save hands its file work to the blocking pool and waits for it.
#pragma once

#include "core/bridge/command_binding.h"
#include "root_support/renderer_fs_access.h"

#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

// The backup path of the previous content (a JSON string), or the failure text.
[[nodiscard]] CommandResult template_commit_update(RendererFsAccess& access, runtime::Runtime& runtime,
    std::string_view path, std::string expected, std::string content, std::vector<Json> const& dependencies);

[[nodiscard]] CommandBindings template_command_bindings();

} // namespace template_package_broker
