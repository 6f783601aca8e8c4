// How one run of the Gateway child ended.
#pragma once

#include <string>

namespace gateway_runtime {

struct GatewayRunOutcome {
    enum class Kind {
        Exited, // the run reached the stream loop and the child was reaped; text is the reason
        Failed, // anything else, a stream whose clean-up failed included; text is the message
    };
    Kind kind = Kind::Failed;
    std::string text = {};
};

} // namespace gateway_runtime
