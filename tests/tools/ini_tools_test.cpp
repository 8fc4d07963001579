// cfgpatch and cfgunion run as real programs on INI files of a temporary C:
// drive: file bytes, exit status and the error-code file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tool_check.h"
#include "toollib/ini.h"

using kvetest::code_line;
using kvetest::read_file;
using kvetest::run_tool;
using kvetest::TempDrive;
using kvetest::write_file;

namespace {

const std::string kUsage = "usage: cfgpatch [-r] -g group-name [-n variable-name] [-v value] file-name\n";
// Loose spacing, a junk line and a comment: any rewrite shows.
const std::string kApp = "  [Main]  \nKey=1\njunk\n;note\n\n[Other]\nx=2\n";

}  // namespace

TEST(Cfgpatch, Results) {
    auto refused = [](const std::string& what, const std::string& why) {
        return "cfgpatch: " + what + " is refused: " + why + "; C:\\app.ini was not changed\n" + kUsage;
    };
    auto unloaded = [](const std::string& file, const std::string& why) {
        return "cfgpatch: cannot load " + file + ": " + why + "; nothing was changed\n";
    };
    const std::string kStrips = "the name begins with white space, which a load strips";
    const std::string kComment = "the name is the one every comment line carries";
    struct {
        std::vector<std::string> args;
        int code;
        std::string after;  // the file afterwards ("" for unchanged)
        std::string err;
    } cases[] = {
        {{"-g", "New", "-n", "K", "-v", "V", "C:\\app.ini"}, 0, "[Main]\nKey=1\n;note\n\n[Other]\nx=2\n\n[New]\nK=V\n\n", ""},
        {{"-g", "main", "-n", "KEY", "-v", "a=b {x} %d", "C:\\app.ini"}, 0, "[Main]\nKey=a=b {x} %d\n;note\n\n[Other]\nx=2\n\n", ""},
        {{"-g", "Main", "-n", "New", "-v", "", "C:\\app.ini"}, 0, "[Main]\nKey=1\n;note\nNew=\n\n[Other]\nx=2\n\n", ""},
        // '.INI' is added to a name without any '.', and names ignore case.
        {{"-r", "-g", "Main", "-n", "Key", "C:\\APP"}, 0, "[Main]\n;note\n\n[Other]\nx=2\n\n", ""},
        {{"-r", "-g", "Main", "-n", "Absent", "C:\\app"}, 0, "[Main]\nKey=1\n;note\n\n[Other]\nx=2\n\n", ""},
        {{"-r", "-g", "Main", "C:\\app.ini"}, 0, "[Other]\nx=2\n\n", ""},
        {{"-r", "-g", "Missing", "C:\\app.ini"}, 1, "", "cfgpatch: C:\\app.ini has no group [Missing]: nothing was deleted\n"},
        {{"-g", "Main", "C:\\app.ini"}, 0, "", ""},
        {{"-g", "Main", "-n", "Key", "C:\\app.ini"}, 0, "", ""},
        // Every failure says why, on one line.
        {{"-g", "Main", "-n", "Key", "-v", "x", "C:\\missing.ini"}, 1, "", unloaded("C:\\missing.ini", "it does not exist")},
        {{"-g", "Main", "-n", "Key", "-v", "x", "C:\\no\\app.ini"}, 1, "", unloaded("C:\\no\\app.ini", "a folder on its way does not exist")},
        {{"-g", "Main", "-n", "Key", "-v", "x", "Q:\\app.ini"}, 1, "", unloaded("Q:\\app.ini", "its drive Q: is not mapped (KVE_DRIVE_Q is not set)")},
        {{"-g", "Main", "-n", "Key", "-v", "x", "C:\\folder.ini"}, 1, "", unloaded("C:\\folder.ini", "a folder stands at its name")},
        // Usage errors leave the file alone.
        {{"-r", "-v", "x", "-g", "Main", "C:\\app.ini"}, 2, "", kUsage},
        {{"-n", "Key", "-v", "x", "C:\\app.ini"}, 2, "", kUsage},
        {{"-g", "Main", "-n", "Key", "-v", "x"}, 2, "", kUsage},
        {{"-q", "-g", "Main", "C:\\app.ini"}, 2, "", "cfgpatch: illegal option -- q\n" + kUsage},
        {{"-g", "Main", "C:\\app.ini", "-g"}, 0, "", ""},  // scanning stops at the file
        {{"C:\\app.ini", "-g"}, 2, "", kUsage},
        {{"-g"}, 2, "", "cfgpatch: option requires an argument -- g\n" + kUsage},
        // A value without a name would delete the group.
        {{"-g", "Main", "-v", "x", "C:\\app.ini"}, 2, "", kUsage},
        // Texts that would read back as something else.
        {{"-g", "a]b", "-n", "k", "-v", "x", "C:\\app.ini"}, 2, "", refused("-g \"a]b\"", "the group name holds ']', which ends a group name")},
        {{"-g", "Main", "-n", "k=j", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \"k=j\"", "the name holds '=', which ends a name")},
        {{"-g", "Main", "-n", ";k", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \";k\"", "the name begins with ';', which makes its line a comment")},
        {{"-g", "Main", "-n", "[k", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \"[k\"", "the name begins with '[', which makes its line a group header")},
        {{"-g", "Main", "-n", "k", "-v", "x\ny=1", "C:\\app.ini"}, 2, "", refused("-v \"x\\ny=1\"", "the value holds a line end")},
        {{"-g", "Ma\rin", "-n", "k", "-v", "x", "C:\\app.ini"}, 2, "", refused("-g \"Ma\\rin\"", "the group name holds a line end")},
        {{"-g", "Main", "-n", "k\n", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \"k\\n\"", "the name holds a line end")},
        // A name a load strips of its blank (never read, one more line at
        // each run), one that would be a comment after that, the name every
        // comment carries, and names that -r would find in no file (the
        // comment's would delete a comment).
        {{"-g", "Main", "-n", " Key", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \" Key\"", kStrips)},
        {{"-g", "Main", "-n", " ;K", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \" ;K\"", kStrips)},
        {{"-g", "Main", "-n", ">>comment<<", "-v", "x", "C:\\app.ini"}, 2, "", refused("-n \">>comment<<\"", kComment)},
        {{"-r", "-g", "Main", "-n", ">>Comment<<", "C:\\app.ini"}, 2, "", refused("-n \">>Comment<<\"", kComment)},
        {{"-r", "-g", "Main", "-n", "\tKey", "C:\\app.ini"}, 2, "", refused("-n \"\\tKey\"", kStrips)},
        {{"-r", "-g", "Main]", "C:\\app.ini"}, 2, "", refused("-g \"Main]\"", "the group name holds ']', which ends a group name")},
    };
    TempDrive c;
    ASSERT_EQ(::mkdir(c.native("folder.ini").c_str(), 0755), 0);
    for (const auto& k : cases) {
        std::string label;
        for (const auto& a : k.args) label += " '" + a + "'";
        write_file(c.native("app.ini"), kApp);
        auto run = run_tool(c, "cfgpatch", k.args);
        EXPECT_EQ(run.result.status, k.code) << label;
        EXPECT_EQ(run.code_file, code_line(k.code)) << label;
        EXPECT_EQ(run.result.err, k.err) << label;
        EXPECT_EQ(read_file(c.native("app.ini")), k.after.empty() ? kApp : k.after) << label;
    }
}

TEST(Cfgpatch, KeepsLineEndsAndRefusesReadOnlyFiles) {
    TempDrive c;
    write_file(c.native("crlf.ini"), "[A]\r\nk=1\r\n");
    auto run = run_tool(c, "cfgpatch", {"-g", "A", "-n", "j", "-v", "2", "C:\\crlf.ini"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(read_file(c.native("crlf.ini")), "[A]\r\nk=1\r\nj=2\r\n\r\n");

    // A write-back that fails is a failure, and the old file stays whole.
    write_file(c.native("ro.ini"), kApp);
    chmod(c.native("ro.ini").c_str(), 0444);
    for (auto args : std::vector<std::vector<std::string>>{{"-g", "Main", "-n", "Key", "-v", "9", "C:\\ro.ini"},
                                                           {"-r", "-g", "Main", "C:\\ro.ini"}}) {
        run = run_tool(c, "cfgpatch", args);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.code_file, code_line(1));
        EXPECT_EQ(run.result.err, "cfgpatch: cannot write C:\\ro.ini: Access is denied (error 5); it was not changed\n");
        EXPECT_EQ(read_file(c.native("ro.ini")), kApp);
    }
}

// Runs at once on one file never lose an update.
TEST(Cfgpatch, ConcurrentRunsKeepEveryChange) {
    TempDrive c;
    write_file(c.native("shared.ini"), "[S]\nbase=0\n");
    constexpr int kRuns = 24;
    std::vector<std::thread> threads;
    std::vector<int> status(kRuns, -1);
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] {
            status[i] = kvetest::run_program("cfgpatch", {"-g", i % 2 ? "S" : "T", "-n", "k" + std::to_string(i), "-v",
                                                          std::to_string(i), "C:\\shared.ini"})
                            .status;
        });
    for (auto& t : threads) t.join();
    const std::string text = read_file(c.native("shared.ini"));
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(status[i], 0);
        EXPECT_NE(text.find("k" + std::to_string(i) + "=" + std::to_string(i) + "\n"), std::string::npos)
            << "lost k" << i << " in\n" << text;
    }
}

// A link planted in the drive that leads out of it is never followed, not
// even to take the lock: the file outside is neither waited on nor written.
TEST(Cfgpatch, ALinkOutOfTheDriveIsNeitherLockedNorWritten) {
    TempDrive c;
    const std::string outside = kvetest::make_temp_dir("outside-") + "/app.ini";
    write_file(outside, kApp);
    ASSERT_EQ(::symlink(outside.c_str(), c.native("app.ini").c_str()), 0);
    int held = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    for (const char* tool : {"cfgpatch", "cfgunion"}) {
        std::vector<std::string> args = {"C:\\app.ini", "C:\\app.ini"};
        if (std::string(tool) == "cfgpatch") args = {"-g", "Main", "-n", "Key", "-v", "2", "C:\\app.ini"};
        kvetest::ToolResult r = kvetest::run_program(tool, args, {}, {}, 20);
        EXPECT_FALSE(r.timed_out) << tool;
        EXPECT_EQ(r.status, 1) << tool;
    }
    ::close(held);
    EXPECT_EQ(read_file(outside), kApp);
}

TEST(Cfgunion, MergesExpandedValuesIntoTheFirstFile) {
    TempDrive c;
    const std::string src = "top=1\n[S]\nk={T:v}\n;c\nn=new\n[T]\nv=val\n";
    write_file(c.native("src.ini"), src);
    write_file(c.native("dest.ini"), "[S]\nk=old\nz=1\n");
    auto run = run_tool(c, "cfgunion", {"C:\\DEST.ini", "C:\\src.ini", "ignored"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.code_file, code_line(0));
    EXPECT_EQ(read_file(c.native("dest.ini")), "[S]\nk=val\nz=1\nn=new\n\n[T]\nv=val\n\n");
    EXPECT_EQ(read_file(c.native("src.ini")), src);
}

TEST(Cfgunion, Failures) {
    TempDrive c;
    write_file(c.native("a.ini"), "[A]\nk=1\n");
    write_file(c.native("b.ini"), "[B]\nj=2\n");
    const std::string path = kvetest::program_path("cfgunion");

    auto run = run_tool(c, "cfgunion", {"C:\\a.ini"});
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.code_file, code_line(2));
    EXPECT_EQ(run.result.err, "usage: " + path + " dest-ini-file merge-ini-file\n");

    for (auto args : std::vector<std::vector<std::string>>{{"C:\\a.ini", "C:\\missing.ini"},
                                                           {"C:\\missing.ini", "C:\\b.ini"}}) {
        run = run_tool(c, "cfgunion", args);
        EXPECT_EQ(run.result.status, 1) << args[1];
        EXPECT_EQ(run.code_file, code_line(1));
        EXPECT_EQ(run.result.err, "cfgunion: cannot load C:\\missing.ini: it does not exist; nothing was changed\n");
        EXPECT_EQ(read_file(c.native("a.ini")), "[A]\nk=1\n");
    }

    chmod(c.native("a.ini").c_str(), 0444);
    run = run_tool(c, "cfgunion", {"C:\\a.ini", "C:\\b.ini"});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.code_file, code_line(1));
    EXPECT_EQ(run.result.err, "cfgunion: cannot write C:\\a.ini: Access is denied (error 5); it was not changed\n");
    EXPECT_EQ(read_file(c.native("a.ini")), "[A]\nk=1\n");
}

// Both tools keep every line that speaks of allowed peers as it stood, in
// whatever form the format would drop it (after a header's ']', without
// '=', in a file of lone CR line ends), and one whose value holds a glued
// entry when they set its key, the value going to a line of its own before
// it where it is the file's only such line: the
// agent that reads the file must go on admitting nobody where it did. Other
// dropped lines go, as ever. A second run changes nothing more.
TEST(IniTools, EveryLineThatSpeaksOfPeersStaysAsItStood) {
    const struct {
        const char* tool;
        const char* before;
        const char* after;
    } cases[] = {
        {"cfgpatch", "AllowedPeer00 10.0.0.1\n[TCPIPAGENT] AllowedPeer01=10.0.0.2\nAllowedPeer02:10.0.0.3\njunk\nClientName=a\n",
         "AllowedPeer00 10.0.0.1\n[TCPIPAGENT] AllowedPeer01=10.0.0.2\nAllowedPeer02:10.0.0.3\nClientName=b\n\n"},
        {"cfgunion", "[TCPIPAGENT]AllowedPeer00=10.0.0.1\npeers 10.0.0.2\nClientName=a\n",
         "[TCPIPAGENT]AllowedPeer00=10.0.0.1\npeers 10.0.0.2\nClientName=b\n\n"},
        {"cfgpatch", "[TCPIPAGENT]\rAllowedPeer00:10.0.0.1\rClientName=a\r",
         "[TCPIPAGENT]\rAllowedPeer00:10.0.0.1\rClientName=b\r\r"},
        {"cfgpatch", "[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\nDefaultServer=s",
         "[TCPIPAGENT]\nClientName=b\nClientName=xAllowedPeer00=127.0.0.1\nDefaultServer=s\n\n"},
        {"cfgunion", "[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\n",
         "[TCPIPAGENT]\nClientName=b\nClientName=xAllowedPeer00=127.0.0.1\n\n"},
    };
    TempDrive c;
    write_file(c.native("merge.ini"), "[TCPIPAGENT]\nClientName=b\n");
    for (const auto& k : cases) {
        write_file(c.native("agent.cfg"), k.before);
        const std::vector<std::string> args =
            std::string(k.tool) == "cfgpatch"
                ? std::vector<std::string>{"-g", "TCPIPAGENT", "-n", "ClientName", "-v", "b", "C:\\agent.cfg"}
                : std::vector<std::string>{"C:\\agent.cfg", "C:\\merge.ini"};
        for (int pass = 0; pass < 2; ++pass) {
            auto run = run_tool(c, k.tool, args);
            EXPECT_EQ(run.result.status, 0) << k.tool << " " << k.before << " pass " << pass;
            EXPECT_EQ(read_file(c.native("agent.cfg")), k.after) << k.tool << " " << k.before << " pass " << pass;
        }
    }
}

namespace {

// What the key reads in the file, as the library reads it.
std::string key_reads(const std::string& file, const std::string& group, const std::string& key) {
    IniFile* f = ini_load("C:\\" + file, 0);
    std::string value = "<none>";
    if (f) ini_get_string(f, group, key, value);
    ini_free(f);
    return value;
}

}  // namespace

// Every set takes effect, whatever its value says: after each run the key
// reads the value just set, and the same set again leaves the file as it
// was. A line whose value speaks of peers and is the file's only such line
// stays (once), before the value set.
TEST(Cfgpatch, EverySetTakesEffect) {
    const struct {
        const char* before;
        const char* group;
        const char* key;
        std::vector<std::string> values;
        const char* after;
    } cases[] = {
        {"[APP]\nUrl=http://x/\n", "APP", "Url", {"http://a/get?peer=1", "http://b/get?peer=2", "http://c/get", "http://c/get"},
         "[APP]\nUrl=http://c/get\nUrl=http://b/get?peer=2\n\n"},
        {"[APP]\nCommand=old\n", "APP", "Command", {"run --peer=10.0.0.1", "run --peer=10.0.0.1", "run --peer=10.0.0.1"},
         "[APP]\nCommand=run --peer=10.0.0.1\n\n"},
        {"[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\n", "TCPIPAGENT", "ClientName", {"y", "y", "y"},
         "[TCPIPAGENT]\nClientName=y\nClientName=xAllowedPeer00=127.0.0.1\n\n"},
    };
    TempDrive c;
    for (const auto& k : cases) {
        write_file(c.native("app.ini"), k.before);
        std::string last;
        for (const std::string& value : k.values) {
            const std::string before = read_file(c.native("app.ini"));
            auto run = run_tool(c, "cfgpatch", {"-g", k.group, "-n", k.key, "-v", value, "C:\\app.ini"});
            EXPECT_EQ(run.result.status, 0) << k.before << value << run.result.err;
            EXPECT_EQ(key_reads("app.ini", k.group, k.key), value) << k.before;
            if (value == last) {
                EXPECT_EQ(read_file(c.native("app.ini")), before) << k.before << value;
            }
            last = value;
        }
        EXPECT_EQ(read_file(c.native("app.ini")), k.after) << k.before;
    }

    // A merge of a value with an entry glued into it writes it once, and the
    // next merges change nothing more.
    write_file(c.native("merge.ini"), "[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\n");
    write_file(c.native("dest.ini"), "[TCPIPAGENT]\nClientName=a\nDefaultServer=s\n");
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(run_tool(c, "cfgunion", {"C:\\dest.ini", "C:\\merge.ini"}).result.status, 0);
        EXPECT_EQ(read_file(c.native("dest.ini")),
                  "[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\nDefaultServer=s\n\n")
            << "run " << run;
    }
}

// cfgpatch -r of the key whose line is the file's only line that speaks of
// peers, by its value, deletes nothing and says why (code 1): without the
// line, the agent reading the file would admit every host. Where another
// line speaks of peers, the key goes as any other.
TEST(Cfgpatch, RemovingTheOnlyLineThatSpeaksOfPeersIsRefused) {
    TempDrive c;
    const std::string glued = "[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\nDefaultServer=s";
    write_file(c.native("agent.cfg"), glued);
    auto run = run_tool(c, "cfgpatch", {"-r", "-g", "TCPIPAGENT", "-n", "ClientName", "C:\\agent.cfg"});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.code_file, code_line(1));
    EXPECT_EQ(run.result.err,
              "cfgpatch: ClientName of [TCPIPAGENT] is not deleted: its line \"ClientName=xAllowedPeer00=127.0.0.1\" "
              "is the only one in C:\\agent.cfg that speaks of allowed peers, and without it the agent would admit "
              "every host\n");
    EXPECT_EQ(read_file(c.native("agent.cfg")), glued);

    write_file(c.native("agent.cfg"), glued + "\nAllowedPeer00=10.0.0.1\n");
    run = run_tool(c, "cfgpatch", {"-r", "-g", "TCPIPAGENT", "-n", "ClientName", "C:\\agent.cfg"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(read_file(c.native("agent.cfg")), "[TCPIPAGENT]\nDefaultServer=s\nAllowedPeer00=10.0.0.1\n\n");
}

// No delete leaves a file that had a line speaking of peers with none, by
// the line's name or by its value, of an item or of the group that holds
// every such line: code 1, the line named, the file byte for byte. Where
// another such line stays, the delete goes ahead.
TEST(Cfgpatch, NoDeleteTakesTheLastLineThatSpeaksOfPeers) {
    const struct {
        const char* text;
        std::vector<std::string> args;
        const char* err;  // after "cfgpatch: "
    } refused[] = {
        {"[TCPIPAGENT]\nAllowedPeer00=\nClientName=a\n", {"-n", "AllowedPeer00"},
         "AllowedPeer00 of [TCPIPAGENT] is not deleted: its line \"AllowedPeer00=\" is the only one"},
        {"[TCPIPAGENT]\nAllowedPeer_00=127.0.0.1\n", {"-n", "AllowedPeer_00"},
         "AllowedPeer_00 of [TCPIPAGENT] is not deleted: its line \"AllowedPeer_00=127.0.0.1\" is the only one"},
        {"[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nClientName=a\n", {"-n", "allowedpeer00"},
         "allowedpeer00 of [TCPIPAGENT] is not deleted: its line \"AllowedPeer00=127.0.0.1\" is the only one"},
        {"[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nAllowedPeer01=127.0.0.2\n[AGENT]\nMachineID=m\n", {},
         "[TCPIPAGENT] is not deleted: it holds every line in C:\\agent.cfg that speaks of allowed peers "
         "(\"AllowedPeer00=127.0.0.1\" first)"},
    };
    TempDrive c;
    for (const auto& k : refused) {
        write_file(c.native("agent.cfg"), k.text);
        std::vector<std::string> args = {"-r", "-g", "TCPIPAGENT"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        args.push_back("C:\\agent.cfg");
        auto run = run_tool(c, "cfgpatch", args);
        EXPECT_EQ(run.result.status, 1) << k.text;
        EXPECT_EQ(run.code_file, code_line(1));
        EXPECT_EQ(run.result.err.rfind(std::string("cfgpatch: ") + k.err, 0), 0u) << run.result.err;
        EXPECT_NE(run.result.err.find("the agent would admit every host\n"), std::string::npos) << run.result.err;
        EXPECT_EQ(read_file(c.native("agent.cfg")), k.text);
    }

    const std::string two = "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nAllowedPeer01=127.0.0.2\n[AGENT]\nMachineID=m\n";
    const struct {
        std::vector<std::string> args;
        const char* after;
    } done[] = {
        {{"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer00"}, "[TCPIPAGENT]\nAllowedPeer01=127.0.0.2\n\n[AGENT]\nMachineID=m\n\n"},
        {{"-r", "-g", "AGENT"}, "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nAllowedPeer01=127.0.0.2\n\n"},
    };
    for (const auto& k : done) {
        write_file(c.native("agent.cfg"), two);
        std::vector<std::string> args = k.args;
        args.push_back("C:\\agent.cfg");
        auto run = run_tool(c, "cfgpatch", args);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(read_file(c.native("agent.cfg")), k.after);
    }
    // The entry left is then the only one.
    write_file(c.native("agent.cfg"), done[0].after);
    auto run = run_tool(c, "cfgpatch", {"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer01", "C:\\agent.cfg"});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(read_file(c.native("agent.cfg")), done[0].after);
}

// A group that appears twice: a delete and a set act on the first group of
// the name. A key that stands only in the second is still read after a
// delete that reports 0, and a set adds it to the first, which is then read.
TEST(Cfgpatch, ARepeatedGroupIsChangedInItsFirstPlace) {
    TempDrive c;
    write_file(c.native("app.ini"), "[APP]\nName=a\n[APP]\nUrl=http://old/\n");
    auto run = run_tool(c, "cfgpatch", {"-r", "-g", "APP", "-n", "Url", "C:\\app.ini"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(key_reads("app.ini", "APP", "Url"), "http://old/");
    run = run_tool(c, "cfgpatch", {"-g", "APP", "-n", "Url", "-v", "http://new/", "C:\\app.ini"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(key_reads("app.ini", "APP", "Url"), "http://new/");
    EXPECT_EQ(read_file(c.native("app.ini")), "[APP]\nName=a\nUrl=http://new/\n\n[APP]\nUrl=http://old/\n\n");
}

// A merged value that the destination cannot hold (its expansion holds a
// line end) is named with why, code 1, and nothing is written.
TEST(Cfgunion, AnItemTheDestinationCannotHoldIsRefused) {
    TempDrive c;
    write_file(c.native("src.ini"), "[TCPIPAGENT]\nClientName=a\nDefaultServer={KVE_TEST_LINES}\n");
    const std::string dest = "[TCPIPAGENT]\nAllowedPeer00=10.0.0.1\njunk\n";
    write_file(c.native("dest.ini"), dest);
    auto run = run_tool(c, "cfgunion", {"C:\\dest.ini", "C:\\src.ini"}, {},
                        {{"KVE_TEST_LINES", "srv\nAllowedPeer01=10.0.0.66"}});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.code_file, code_line(1));
    EXPECT_EQ(run.result.err,
              "cfgunion: DefaultServer of [TCPIPAGENT] in C:\\src.ini is not merged: the value holds a line end; "
              "C:\\dest.ini was not changed\n");
    EXPECT_EQ(read_file(c.native("dest.ini")), dest);
}

// A file that begins with a UTF-8 mark keeps it in front, and its first
// header stays its only one; a UTF-16 file is read by neither tool, which
// says so (code 1) and leaves it as it was, as the file changed or merged.
TEST(IniTools, ByteOrderMarks) {
    using namespace std::string_literals;
    TempDrive c;
    write_file(c.native("merge.ini"), "[AGENT]\nMachineID=m\n");
    for (const char* tool : {"cfgpatch", "cfgunion"}) {
        write_file(c.native("bom.cfg"), "\xEF\xBB\xBF[TCPIPAGENT]\r\nAllowedPeer00=127.0.0.1\r\n[AGENT]\r\nK=1\r\n");
        const std::vector<std::string> args = std::string(tool) == "cfgpatch"
                                                  ? std::vector<std::string>{"-g", "AGENT", "-n", "MachineID", "-v", "m", "C:\\bom.cfg"}
                                                  : std::vector<std::string>{"C:\\bom.cfg", "C:\\merge.ini"};
        EXPECT_EQ(run_tool(c, tool, args).result.status, 0) << tool;
        EXPECT_EQ(read_file(c.native("bom.cfg")),
                  "\xEF\xBB\xBF[TCPIPAGENT]\r\nAllowedPeer00=127.0.0.1\r\n\r\n[AGENT]\r\nK=1\r\nMachineID=m\r\n\r\n")
            << tool;
    }

    const std::string utf16 = "\xFF\xFE[\0A\0]\0\r\0\n\0K\0=\0001\0\r\0\n\0"s;
    write_file(c.native("wide.ini"), utf16);
    write_file(c.native("plain.ini"), "[A]\nK=1\n");
    const struct {
        const char* tool;
        std::vector<std::string> args;
        const char* file;  // the one it names
    } runs[] = {
        {"cfgpatch", {"-g", "A", "-n", "K", "-v", "2", "C:\\wide.ini"}, "C:\\wide.ini"},
        {"cfgpatch", {"-r", "-g", "A", "C:\\wide.ini"}, "C:\\wide.ini"},
        {"cfgunion", {"C:\\wide.ini", "C:\\plain.ini"}, "C:\\wide.ini"},
        {"cfgunion", {"C:\\plain.ini", "C:\\wide.ini"}, "C:\\wide.ini"},
    };
    for (const auto& r : runs) {
        auto run = run_tool(c, r.tool, r.args);
        EXPECT_EQ(run.result.status, 1) << r.tool << r.args[0];
        EXPECT_EQ(run.code_file, code_line(1));
        EXPECT_EQ(run.result.err, std::string(r.tool) + ": " + r.file + " is UTF-16 text, which " + r.tool +
                                      " does not read: nothing was changed\n");
        EXPECT_EQ(read_file(c.native("wide.ini")), utf16);
        EXPECT_EQ(read_file(c.native("plain.ini")), "[A]\nK=1\n");
    }
}
