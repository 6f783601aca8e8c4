/*
 * Fills a temporary folder with decoy device entries for each table row and checks the answer
 * has_gpu_device gives for that folder.
 */
#include "shell/gtk/gpu_device.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct GpuDeviceCase {
    std::string name;
    std::vector<std::string> files; // created under the decoy device folder
    bool has_gpu;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(GpuDeviceCase const& row, std::ostream* out) { *out << row.name; }

class GpuDevice : public ::testing::TestWithParam<GpuDeviceCase> {};

TEST_P(GpuDevice, OnlyADrawingDeviceCounts)
{
    test_support::TempDir devices;
    for (auto const& file : GetParam().files) {
        // An ofstream creates no folders, so "dri/card0" needs "dri" made first.
        std::filesystem::create_directories((devices.path() / file).parent_path());
        // A plain one-byte file stands in for the node, so the rows expecting true hold only if
        // regular files count.
        std::ofstream(devices.path() / file).put('\0');
    }
    EXPECT_EQ(shell_gtk::has_gpu_device(devices.path()), GetParam().has_gpu);
}

// The row's name becomes the test's suffix, so it must be unique and alphanumeric.
// EmptyDriFolder's .keep file gives dri a by-path subfolder but no node.
INSTANTIATE_TEST_SUITE_P(Devices, GpuDevice,
    ::testing::Values(GpuDeviceCase{"NoDriFolder", {"null"}, false},
                      GpuDeviceCase{"EmptyDriFolder", {"dri/by-path/.keep"}, false},
                      GpuDeviceCase{"RenderNode", {"dri/renderD128"}, true},
                      GpuDeviceCase{"PrimaryNodeOnly", {"dri/card0"}, true},
                      GpuDeviceCase{"ProprietaryDriver", {"nvidia0", "nvidiactl"}, true}),
    [](auto const& info) { return info.param.name; });

} // namespace
