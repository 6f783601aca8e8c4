// A failed system call: the call's name and its errno, kept as values so the layer that reports the failure can
// turn them into its own text.
#pragma once

#include <string>

// The system's text for an errno value ("Permission denied"); safe on any thread.
[[nodiscard]] std::string system_error_text(int error_number);

struct SystemError {
    std::string call {};
    int error_number { 0 };

    // "call: system error text", e.g. "rename: Permission denied".
    [[nodiscard]] std::string message() const;
};
