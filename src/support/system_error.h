// A failed system call: the call's name and its errno, kept as values so the layer that reports the failure can
// turn them into its own text.
#pragma once

#include <string>

// The system's text for an errno value ("Permission denied"); safe on any thread.
[[nodiscard]] std::string system_error_text(int error_number);

// The system's text and the raw code, as the interface words a failed system call: "Permission denied (os error
// 13)". Safe on any thread.
[[nodiscard]] std::string os_error_text(int error_number);

struct SystemError {
    std::string call {};
    int error_number { 0 };

    // "call: system error text", e.g. "rename: Permission denied".
    [[nodiscard]] std::string message() const;
};
