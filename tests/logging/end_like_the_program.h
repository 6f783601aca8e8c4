// The logging tests' end of program, as main's: the log writer drains its queue and ends, then the process's own
// threads (the log writer, the waits for openers still running) are asked to stop and joined, so none outlives
// main. The log writer heeds only the close of its queue, so joining without the drain would wait out the limit.
#pragma once

#include "logging/log_batch_writer.h"

#include "support/join_process_threads.h"

namespace log_test {

class EndLikeTheProgram : public test_support::JoinProcessThreads {
public:
    void TearDown() override
    {
        logging::shutdown_logging();
        JoinProcessThreads::TearDown();
    }
};

} // namespace log_test
