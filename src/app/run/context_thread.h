// Builds the generated application context on a thread of its own with an 8 MiB stack and waits for it, so the
// context is complete and owned by the caller when this returns. Main thread, at start-up.
#pragma once

#include "core/context/app_context.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace app_run {

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

enum class ContextFailureKind {
    // The thread could not be started: a fatal start-up error.
    ThreadNotCreated,
    // Building the context failed: the process ends with exit code 101.
    Panicked,
};

struct ContextFailure {
    ContextFailureKind kind = ContextFailureKind::Panicked;
    std::string message {};
};

// Builds the context with `build` (normally build_app_context over the embedded assets); an error or an
// exception of `build` counts as a panic.
using ContextBuilder = std::function<std::expected<app_context::AppContext, std::string>()>;
[[nodiscard]] std::expected<app_context::AppContext, ContextFailure> build_context_on_thread(ContextBuilder build);

// The process exit code for a failure, after its line on standard error: 101 for a panic, 1 otherwise.
[[nodiscard]] int report_context_failure(ContextFailure const& failure);

} // namespace app_run
