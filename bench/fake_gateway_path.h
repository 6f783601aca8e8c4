// The fake Gateway of the tests, which the benches that start a Gateway run from the source tree (their build
// defines KELVO_SOURCE_DIR).
#pragma once

#include <filesystem>

namespace bench_gateway {

inline std::filesystem::path const FAKE_GATEWAY =
    std::filesystem::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_gateway.mjs";

} // namespace bench_gateway
