// The bodies of the import commands the interface calls: select-and-verify (pick a package file and stage it),
// begin, commit and retry (the same work under two names), cancel, acknowledge, list and compare. Each runs as an
// asynchronous command task, waits for the file dialog on its reply slot where it has one, and hands every piece
// of file work to one blocking-pool task that it awaits; a task lost before it answered gives
// "template.package.stage_failed". Nothing is taken from the interface but operation ids, a cursor and a
// template folder name: root and identity come from the captured context, package files from the dialog.
#pragma once

#include "core/bridge/command_binding.h"

namespace template_package_broker::import_commands {

[[nodiscard]] CommandBindings command_bindings();

} // namespace template_package_broker::import_commands
