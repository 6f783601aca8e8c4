// The error text that a managed-skill-family command (managed skill, scheduled task, agent, steer, hook) gets when
// the Gateway rejects it: "managed_skill.error." + code + "::" + message, and for skill-package and skill-archive
// limit errors "::validation:" + the base64 of the validation details as compact JSON, so the interface can show
// which limit was hit. Pure; any thread.
#pragma once

#include "support/json.h"

#include <optional>
#include <string>

namespace gateway_runtime {

namespace managed_skill_validation {

// The validation details worth passing on, picked from the error object (`details.validation`), or none.
[[nodiscard]] std::optional<Json> project_validation(Json const* error);

} // namespace managed_skill_validation

// `error` may be null (no error object): the default code and message are used.
[[nodiscard]] std::string managed_skill_error_message(Json const* error);

} // namespace gateway_runtime
