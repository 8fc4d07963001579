// A hostile peer against the real agentrun, whose drive C: is a temporary
// folder with a sentinel folder planted beside it and links planted inside
// it: no path text of any request (relative, "..", drive-relative, mixed
// separators, through links) reads, writes, lists, runs or changes anything
// outside the drive; links that stay inside work. FIFOs get a failure reply
// at once. The peer side is the agent's own client code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "agent/base/state.h"
#include "agent/client/cli_stubs.h"
#include "agent/conn/connection.h"
#include "agent/conn/registry.h"
#include "agent/transfer/file_transfer.h"
#include "agent_support.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::AgentProcess;

namespace {

class HostilePaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(agent_state_create(), nullptr);
        here = std::getenv("KVE_DRIVE_C");
        outside = kvetest::make_temp_dir("outside-");
        out_name = fs::path(outside).filename().string();
        kvetest::write_file(outside + "/sentinel.txt", "sentinel");
        kvetest::write_file(outside + "/prog.sh", "echo ran > '" + outside + "/ran.txt'\n");
        ASSERT_EQ(stat((outside + "/sentinel.txt").c_str(), &before), 0);
        kvetest::write_file(agent.native("inside.txt"), "inside");
        kvetest::write_file(agent.native("sub/deep.txt"), "deep");
        plant(outside + "/sentinel.txt", "out_file");
        plant(outside, "out_dir");
        plant(outside + "/prog.sh", "out_prog.sh");
        plant("../" + out_name + "/sentinel.txt", "out_rel");
        plant(agent.native("inside.txt"), "in_file");
        plant("sub", "in_dir");
        ASSERT_TRUE(agent.start()) << agent.output();
        c = cli_connect("127.0.0.1", agent.port(), "hostile");
        ASSERT_NE(c, nullptr);
        agent_state_get()->tcp_port = agent.port();
    }
    void TearDown() override {
        if (c) sock_release(c);
        agent_state_destroy();
    }
    void plant(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), agent.native(name).c_str()), 0);
    }
    void expect_outside_untouched() {
        struct stat now {};
        ASSERT_EQ(stat((outside + "/sentinel.txt").c_str(), &now), 0);
        EXPECT_EQ(kvetest::read_file(outside + "/sentinel.txt"), "sentinel");
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(kvetest::names_in(outside), (std::set<std::string>{"prog.sh", "sentinel.txt"}));
    }

    AgentProcess agent;
    std::string here, outside, out_name;
    struct stat before {};
    connection_record* c = nullptr;
};

TEST_F(HostilePaths, NoRequestReachesOutsideTheDrive) {
    const std::string o = out_name;
    // Every way a text could name the sentinel from inside the drive.
    const std::vector<std::string> texts = {
        "..\\..\\" + o + "\\sentinel.txt",       // relative, climbing
        "\\..\\..\\" + o + "\\sentinel.txt",     // rooted on the current drive
        "C:..\\..\\" + o + "\\sentinel.txt",     // drive-relative
        "C:/..\\../" + o + "//sentinel.txt",     // mixed and doubled separators
        o + "\\sentinel.txt",                    // relative, as if from the agent's folder
        "C:\\out_file", "C:\\out_dir\\sentinel.txt", "out_rel", "c:/OUT_DIR/./sentinel.txt",
    };
    kvetest::write_file(here + "/payload.bin", "payload");
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        cli_file_status st;
        EXPECT_EQ(cli_stat(c, t, st), -1);                                   // 4
        EXPECT_EQ(cmd_get_remote_file(c, "C:\\got.bin", t.c_str(), 0), -1);   // 2
        EXPECT_FALSE(fs::exists(here + "/got.bin"));
        EXPECT_EQ(cmd_send_file(c, "C:\\payload.bin", t.c_str(), 0), -1);     // 1
        EXPECT_EQ(cmd_send_file(c, "C:\\payload.bin", t.c_str(), XFER_APPEND), -1);
        EXPECT_EQ(cli_chmod(c, t, 0, 0200), -1);                             // 20
        const char* names[] = {t.c_str(), nullptr};
        if (t != "C:\\out_file" && t != "out_rel") {
            EXPECT_EQ(cli_remove(c, names, nullptr), 0);  // 3
        }
        strvec list;
        EXPECT_EQ(cli_dir_list(c, t, list), -1);                              // 27
        expect_outside_untouched();
    }
    // Folders through the links, and programs outside.
    for (const std::string& dir : std::vector<std::string>{"C:\\out_dir", "C:\\out_dir\\", "..\\..\\" + o}) {
        SCOPED_TRACE(dir);
        strvec list;
        if (cli_dir_list(c, dir, list) == 0) {
            for (const auto& e : list) EXPECT_EQ(e.find("sentinel"), std::string::npos) << e;
        }
        // 23: refused, or a shell that finds no script inside the drive.
        EXPECT_NE(cli_execute(c, (dir + "\\prog.sh").c_str(), "prog"), 0);
        EXPECT_EQ(cmd_send_file(c, "C:\\payload.bin", (dir + "\\planted.bin").c_str(), 0), -1);
        cli_mkdir(c, dir + "\\made");  // 15: made inside the drive, or refused
    }
    EXPECT_EQ(cli_mkdir(c, "C:\\out_dir\\made"), -1);
    EXPECT_EQ(cli_execute(c, "C:\\out_prog.sh", "prog"), -1);  // a link to a program outside
    EXPECT_FALSE(fs::exists(outside + "/ran.txt"));
    expect_outside_untouched();

    // Removing a planted link removes the link, never what it names.
    const char* link[] = {"C:\\out_file", nullptr};
    EXPECT_EQ(cli_remove(c, link, nullptr), 1);
    expect_outside_untouched();
}

TEST_F(HostilePaths, TarDestinationsAndMembersStayInside) {
    const std::string src = kvetest::make_temp_dir("tar-src-");
    kvetest::write_file(src + "/a.txt", "member");
    ASSERT_EQ(std::system(("tar -cf " + here + "/t.tar -C " + src + " a.txt").c_str()), 0);
    for (const std::string& dest : std::vector<std::string>{"C:\\out_dir", "C:\\out_dir\\deeper",
                                                             "..\\..\\" + out_name, "C:/..\\" + out_name + "\\x"}) {
        SCOPED_TRACE(dest);
        cmd_send_file(c, "C:\\t.tar", dest.c_str(), XFER_TAR);
        expect_outside_untouched();
    }
    // A destination through a link inside the drive works.
    ASSERT_EQ(cmd_send_file(c, "C:\\t.tar", "C:\\in_dir\\x", XFER_TAR), 0);
    EXPECT_EQ(kvetest::read_file(agent.native("sub/x/a.txt")), "member");
}

TEST_F(HostilePaths, LinksInsideTheDriveWork) {
    cli_file_status st;
    EXPECT_EQ(cli_stat(c, "C:\\in_file", st), 0);
    EXPECT_EQ(st.size, 6u);
    ASSERT_EQ(cmd_get_remote_file(c, "C:\\deep.bin", "C:\\IN_DIR\\deep.txt", 0), 0);
    EXPECT_EQ(kvetest::read_file(here + "/deep.bin"), "deep");
    kvetest::write_file(here + "/new.txt", "replaced");
    ASSERT_EQ(cmd_send_file(c, "C:\\new.txt", "C:\\in_file", 0), 0);
    EXPECT_EQ(kvetest::read_file(agent.native("inside.txt")), "replaced");
    EXPECT_TRUE(fs::is_symlink(agent.native("in_file")));
    strvec list;
    ASSERT_EQ(cli_dir_list(c, "C:\\in_dir", list), 0);
    EXPECT_NE(std::find(list.begin(), list.end(), "deep.txt=4"), list.end());
}

// A FIFO never holds a connection: refused at once as a source and as a
// destination, and a stop still ends the agent.
TEST_F(HostilePaths, FifosAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(agent.native("fifo").c_str(), 0600), 0);
    kvetest::write_file(here + "/payload.bin", "payload");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\from-fifo.bin", "C:\\fifo", 0), -1);
    EXPECT_EQ(cmd_send_file(c, "C:\\payload.bin", "C:\\fifo", 0), -1);
    EXPECT_EQ(cmd_send_file(c, "C:\\payload.bin", "C:\\fifo", XFER_APPEND), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(cli_simple_request(c, 13), 0);
    sock_release(c);
    c = nullptr;
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_TRUE(fs::exists(agent.native("fifo")));
}

}  // namespace
