/*
 * Checks device counting from a made-up sysfs tree, the figures machine_info reports, the 32-bit
 * clamping of large values, and the choice of shutdown and reboot commands from
 * KVE_SHUTDOWN_COMMAND and KVE_REBOOT_COMMAND. The shutdown test reads the recorder log to see
 * which commands actually ran.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/shutdown.h"
#include "platform/sysinfo.h"
#include "test_env.h"

using kvetest::ScopedEnv;

namespace {

TEST(MachineInfo, CountsDevicesFromSysfs) {
    std::string sys = kvetest::make_temp_dir("sys");
    for (const char* dir : {"block/fd0", "block/fd1", "block/sda", "block/fdx", "class/tty/ttyUSB0",
                            "class/tty/ttyACM3", "class/tty/tty1", "class/tty/ttyS2"})
        std::filesystem::create_directories(sys + "/" + dir);
    kvetest::write_file(sys + "/class/tty/ttyS0/type", "4\n");
    kvetest::write_file(sys + "/class/tty/ttyS1/type", "0\n");  // a node with no port behind it
    // Of the block entries, only two count as floppy drives.
    EXPECT_EQ(plat::count_floppy_drives(sys), 2u);
    EXPECT_EQ(plat::count_serial_ports(sys), 3);

    // In an empty tree, the floppy count is 0, but the serial count is -1, so a missing tty class
    // reads differently from no ports.
    std::string empty = kvetest::make_temp_dir("sys");
    EXPECT_EQ(plat::count_floppy_drives(empty), 0u);
    EXPECT_EQ(plat::count_serial_ports(empty), -1);
}

TEST(MachineInfo, DescribesThisMachine) {
    plat::MachineInfo m = plat::machine_info();
    EXPECT_TRUE(m.coprocessor);
    EXPECT_GE(m.os_major, 3u);
    EXPECT_GT(m.total_physical, 0u);
    EXPECT_LE(m.available_physical, m.total_physical);
    EXPECT_GE(m.total_virtual, m.total_physical);
    // Values above 32 bits clamp to 0xFFFFFFFF; values that fit pass through unchanged.
    EXPECT_EQ(plat::saturate32(0x100000000ull), 0xFFFFFFFFu);
    EXPECT_EQ(plat::saturate32(0xFFFFFFFEull), 0xFFFFFFFEu);
}

TEST(Shutdown, RunsTheConfiguredCommandOnly) {
    std::filesystem::remove(kvetest::recorder_log());
    EXPECT_TRUE(plat::system_shutdown(true));
    EXPECT_TRUE(plat::system_shutdown(false));
    // Under the test environment, each run command appends its word to the recorder log, in call
    // order.
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "reboot\npoweroff\n");

    {
        // A command that exits nonzero gives false; an executable that cannot be found also sets
        // ERR_FILE_NOT_FOUND.
        ScopedEnv fail("KVE_REBOOT_COMMAND", "false");
        EXPECT_FALSE(plat::system_shutdown(true));
        ScopedEnv missing("KVE_REBOOT_COMMAND", "/nonexistent/shutdown-tool now");
        EXPECT_FALSE(plat::system_shutdown(true));
        EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    }
    // Set but empty refuses: never the default command.
    for (const char* empty : {"", "   "}) {
        // An empty or blank value yields no command and ERR_ACCESS_DENIED, and the unchanged log
        // shows nothing ran.
        ScopedEnv none("KVE_SHUTDOWN_COMMAND", empty);
        EXPECT_TRUE(plat::shutdown_command(false).empty());
        EXPECT_FALSE(plat::system_shutdown(false));
        EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    }
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "reboot\npoweroff\n");
    // The defaults are only looked at, never run.
    ScopedEnv a("KVE_SHUTDOWN_COMMAND", nullptr);
    ScopedEnv b("KVE_REBOOT_COMMAND", nullptr);
    EXPECT_EQ(plat::shutdown_command(false), (std::vector<std::string>{"systemctl", "poweroff"}));
    EXPECT_EQ(plat::shutdown_command(true), (std::vector<std::string>{"systemctl", "reboot"}));
}

}  // namespace
