// Allowed peers as the real agentrun reads what an administrator writes at
// the edges of the file's form: an entry on a section header's line or glued
// into another line's value, lines that end in a lone CR, references that
// leave nothing, a link that leads nowhere, names against values, marked
// files joined, and a file that a configuration tool has rewritten or
// deleted from. What was meant as a list of peers never admits every host,
// at the first start or the next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_support.h"
#include "test_env.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace kvetest;

namespace {

// An agent whose configuration file holds exactly text, kept between starts.
struct OwnFile {
    explicit OwnFile(const std::string& text, std::vector<std::string> args = {}) : agent("", std::move(args)) {
        agent.keep_config();
        agent.set_env("KVE_TEST_SERVER_ADDR", std::nullopt);
        write_file(cfg(), text);
    }
    std::string cfg() const { return agent.native("etc/kveagent.cfg"); }
    AgentProcess agent;
};

// Forms that say which peers are meant without the reader taking them as an
// entry: nobody is admitted, the warning names the line, and the line is
// still in the file after the start's own write-back, so the next start
// admits nobody too.
TEST(AllowedPeerForms, MeantButNotReadAdmitsNobodyAtEachStart) {
    const struct {
        const char* text;
        const char* named;  // what the warnings say of it
        const char* kept;   // what stays in the file
    } cases[] = {
        {"[TCPIPAGENT] AllowedPeer00=127.0.0.1\n", "line 1 \"[TCPIPAGENT] AllowedPeer00=127.0.0.1\"",
         "[TCPIPAGENT] AllowedPeer00=127.0.0.1\n"},
        {"[TCPIPAGENT]AllowedPeer00=127.0.0.1\n", "line 1 \"[TCPIPAGENT]AllowedPeer00=127.0.0.1\"",
         "[TCPIPAGENT]AllowedPeer00=127.0.0.1\n"},
        {"[TCPIPAGENT]\nAllowedPeer00={KVE_TEST_SERVER_ADDR}\n",
         "AllowedPeer00 \"{KVE_TEST_SERVER_ADDR}\" expands to nothing", "AllowedPeer00={KVE_TEST_SERVER_ADDR}\n"},
        {"[TCPIPAGENT]\nAllowedPeer00={AllowedPeer00}\n", "AllowedPeer00 \"{AllowedPeer00}\" expands to nothing",
         "AllowedPeer00={AllowedPeer00}\n"},
        {"[TCPIPAGENT]\nServer=\nAllowedPeer00={Server}\n", "line 3 \"AllowedPeer00={Server}\" (expands to nothing)",
         "AllowedPeer00={Server}\n"},
        // A line is named by the number an editor shows, empty lines,
        // comments, lines the reader drops and every line end counted; the
        // start's own write-back leaves it there (the whole text up to it
        // is kept byte for byte, each line with its own line end).
        {"\n\n\n[TCPIPAGENT]\nAllowedPeer00 127.0.0.1\n", "line 5 \"AllowedPeer00 127.0.0.1\"",
         "\n\n\n[TCPIPAGENT]\nAllowedPeer00 127.0.0.1\n"},
        {"; the sample\n;\n\n[TCPIPAGNET]\n; peers\n;ClientName=@h\nAllowedPeer00=127.0.0.1\n",
         "line 7 \"AllowedPeer00=127.0.0.1\"",
         "; the sample\n;\n\n[TCPIPAGNET]\n; peers\n;ClientName=@h\nAllowedPeer00=127.0.0.1\n"},
        {"[TCPIPAGENT]\r\n\r\n; peers\r\nAllowedPeer00:127.0.0.1\r\n", "line 4 \"AllowedPeer00:127.0.0.1\"",
         "[TCPIPAGENT]\r\n\r\n; peers\r\nAllowedPeer00:127.0.0.1\r\n"},
        {"[TCPIPAGENT]\r\r;c\rnotes\r  \rAllowedPeer00:127.0.0.1\r", "line 6 \"AllowedPeer00:127.0.0.1\"",
         "[TCPIPAGENT]\r\r;c\rnotes\r  \rAllowedPeer00:127.0.0.1\r"},
        {"\r\n[TCPIPAGENT]\r\n\r;c\n\nAllowedPeer00:127.0.0.1\n", "line 6 \"AllowedPeer00:127.0.0.1\"",
         "\r\n[TCPIPAGENT]\r\n\r;c\n\nAllowedPeer00:127.0.0.1\n"},
        // An entry glued into another line's value, by a lost line end or a
        // slip, also where the agent sets that line's key at every start
        // (the value set goes right before it).
        {"[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\n", "line 2 \"ClientName=xAllowedPeer00=127.0.0.1\"",
         "\nClientName=xAllowedPeer00=127.0.0.1\n"},
        {"[TCPIPAGENT]\nFoo=AllowedPeer00=127.0.0.1\n", "line 2 \"Foo=AllowedPeer00=127.0.0.1\"",
         "\nFoo=AllowedPeer00=127.0.0.1\n"},
        {"[TCPIPAGENT]\nOperatingMsgCatDir=C:\\nlsAllowedPeer00=127.0.0.1\n",
         "\"OperatingMsgCatDir=C:\\nlsAllowedPeer00=127.0.0.1\"",
         "\nOperatingMsgCatDir=C:\\nlsAllowedPeer00=127.0.0.1\n"},
        {"[AGENT]\nMachineID=ABCAllowedPeer00=127.0.0.1", "\"MachineID=ABCAllowedPeer00=127.0.0.1\"",
         "\nMachineID=ABCAllowedPeer00=127.0.0.1\n"},
    };
    for (const auto& c : cases) {
        OwnFile f(c.text);
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(f.agent.start()) << c.text << f.agent.output();
            for (const char* host : {"127.0.0.1", "127.0.0.2"})
                EXPECT_EQ(hello_ok_from(host, f.agent.port()), 0) << c.text << host << " run " << run;
            EXPECT_TRUE(f.agent.wait_output("Warning: no peer is admitted")) << c.text << f.agent.output();
            EXPECT_NE(f.agent.output().find(c.named), std::string::npos) << c.text << f.agent.output();
            f.agent.kill();
            EXPECT_NE(read_file(f.cfg()).find(c.kept), std::string::npos) << c.text << read_file(f.cfg());
        }
    }
}

// What the reader does read: lines that end in a lone CR are lines (and the
// file keeps that line end), and a reference that leads to an address is
// that address, which alone is admitted.
TEST(AllowedPeerForms, LoneCrLinesAndReferencesAreReadAsEntries) {
    const struct {
        const char* text;
        const char* kept;  // how the file begins after the starts
    } cases[] = {
        {"[TCPIPAGENT]\rAllowedPeer00=127.0.0.1\r", "[TCPIPAGENT]\rAllowedPeer00=127.0.0.1\rOperatingMsgCatDir="},
        {"[TCPIPAGENT]\nAllowedPeer00={Server}\nServer=127.0.0.1\n", "[TCPIPAGENT]\nAllowedPeer00={Server}\n"},
    };
    for (const auto& c : cases) {
        OwnFile f(c.text);
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(f.agent.start()) << c.text << f.agent.output();
            EXPECT_EQ(hello_ok_from("127.0.0.2", f.agent.port()), 0) << c.text << " run " << run;
            EXPECT_EQ(hello_ok_from("127.0.0.1", f.agent.port()), 1) << c.text << " run " << run;
            f.agent.kill();
        }
        EXPECT_EQ(read_file(f.cfg()).rfind(c.kept, 0), 0u) << read_file(f.cfg());
    }
}

// Values never speak of peers: with no entry, a name or a server that
// merely spells "peer", or a value that holds a '=', leaves every host
// admitted, as ever.
TEST(AllowedPeerForms, AValueThatSpellsPeerChangesNothing) {
    OwnFile f("[TCPIPAGENT]\nClientName=SHOPPE-ERP01\nDefaultServer=peerhost\nCommand=a=b\n");
    ASSERT_TRUE(f.agent.start()) << f.agent.output();
    EXPECT_EQ(hello_ok_from("127.0.0.2", f.agent.port()), 1);
    EXPECT_TRUE(f.agent.wait_output("every peer is allowed")) << f.agent.output();
}

// A link at the file's name whose target is missing (a file system not
// mounted yet) is no missing file: the start stops, and the link stays.
TEST(AllowedPeerForms, ALinkThatLeadsToNothingStopsTheStart) {
    AgentProcess agent;
    agent.keep_config();
    const std::string cfg = agent.native("etc/kveagent.cfg");
    fs::create_directories(agent.native("etc"));
    ASSERT_EQ(::symlink("../mnt/kveagent.cfg", cfg.c_str()), 0);
    ASSERT_TRUE(agent.start(false));
    EXPECT_EQ(agent.wait_exit(), 1) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("The configuration file c:\\etc\\kveagent.cfg cannot be read: a link on its way leads to nothing"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Listening on Port"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_symlink(cfg));
    EXPECT_EQ(fs::read_symlink(cfg), "../mnt/kveagent.cfg");
}

// A configuration tool that sets another key keeps a line that speaks of
// peers as it stood, so the next start admits nobody, as the one before.
TEST(AllowedPeerForms, ToolsThatRewriteTheFileKeepItsPeerLines) {
    OwnFile f("[TCPIPAGENT] AllowedPeer01=127.0.0.1\nAllowedPeer00:127.0.0.1\nClientName=a\n");
    const EnvChanges drive{{"KVE_DRIVE_C", f.agent.drive_c()}};
    const ToolResult patched = run_program(
        program_path("cfgpatch"), {"-g", "TCPIPAGENT", "-n", "ClientName", "-v", "b", "c:\\etc\\kveagent.cfg"}, drive);
    ASSERT_EQ(patched.status, 0) << patched.err;
    write_file(f.agent.native("merge.ini"), "[TCPIPAGENT]\nDefaultServer=srv\n");
    const ToolResult merged =
        run_program(program_path("cfgunion"), {"c:\\etc\\kveagent.cfg", "c:\\merge.ini"}, drive);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(read_file(f.cfg()),
              "[TCPIPAGENT] AllowedPeer01=127.0.0.1\nAllowedPeer00:127.0.0.1\nClientName=b\nDefaultServer=srv\n\n");
    ASSERT_TRUE(f.agent.start()) << f.agent.output();
    EXPECT_EQ(hello_ok_from("127.0.0.2", f.agent.port()), 0);
    EXPECT_EQ(hello_ok_from("127.0.0.1", f.agent.port()), 0);
    EXPECT_TRUE(f.agent.wait_output("line 2 \"AllowedPeer00:127.0.0.1\"")) << f.agent.output();
}

// Runs cfgpatch on the agent's file; its exit status, and its standard error
// in err.
int cfgpatch_agent_file(const OwnFile& f, std::vector<std::string> args, std::string* err = nullptr) {
    args.push_back("c:\\etc\\kveagent.cfg");
    const ToolResult r = run_program(program_path("cfgpatch"), args, {{"KVE_DRIVE_C", f.agent.drive_c()}});
    if (err) *err = r.err;
    return r.status;
}

// Starts the agent, asks for a hello from each host, and stops it: what each
// was answered.
std::vector<std::optional<int32_t>> hellos_at_a_start(OwnFile& f, const std::vector<const char*>& hosts) {
    std::vector<std::optional<int32_t>> answers;
    EXPECT_TRUE(f.agent.start()) << f.agent.output();
    for (const char* host : hosts) answers.push_back(hello_ok_from(host, f.agent.port()));
    f.agent.kill();
    return answers;
}

using answers = std::vector<std::optional<int32_t>>;

// An entry glued into the value of the file's only line that speaks of
// peers: a package script's sets of that key take effect (the key reads the
// value set, and the same set again changes nothing) and its deletion of the
// key is refused with a message, so the text stays and the agent goes on
// admitting nobody.
TEST(AllowedPeerForms, ToolsNeverOpenAFileClosedByAGluedEntry) {
    OwnFile f("[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\n");
    std::string err;
    EXPECT_EQ(cfgpatch_agent_file(f, {"-r", "-g", "TCPIPAGENT", "-n", "ClientName"}, &err), 1);
    EXPECT_NE(err.find("is not deleted"), std::string::npos) << err;
    EXPECT_EQ(read_file(f.cfg()), "[TCPIPAGENT]\nClientName=xAllowedPeer00=127.0.0.1\n");
    EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2"}), (answers{0, 0}));

    std::string after_first;
    for (int set = 0; set < 3; ++set) {
        ASSERT_EQ(cfgpatch_agent_file(f, {"-g", "TCPIPAGENT", "-n", "ClientName", "-v", "y"}), 0);
        const std::string text = read_file(f.cfg());
        if (set == 0) after_first = text;
        EXPECT_EQ(text, after_first) << "set " << set;
    }
    EXPECT_EQ(after_first.find("\nClientName=y\n"), after_first.find('\n')) << after_first;
    EXPECT_NE(after_first.find("\nClientName=xAllowedPeer00=127.0.0.1\n"), std::string::npos) << after_first;
    EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2"}), (answers{0, 0}));
    const std::string out = f.agent.output();
    EXPECT_NE(out.find(" : y\n", out.find("Setting CLIENTNAME to: ")), std::string::npos) << out;

    // The value set goes; the glued line is then the only one again.
    EXPECT_EQ(cfgpatch_agent_file(f, {"-r", "-g", "TCPIPAGENT", "-n", "ClientName"}), 0);
    EXPECT_EQ(cfgpatch_agent_file(f, {"-r", "-g", "TCPIPAGENT", "-n", "ClientName"}), 1);
    EXPECT_NE(read_file(f.cfg()).find("AllowedPeer00=127.0.0.1"), std::string::npos);
    EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2"}), (answers{0, 0}));
}

// No delete of a package script's opens the agent: cfgpatch -r of the file's
// only line that speaks of peers, in each form, or of the group that holds
// every such line, is refused and leaves the file byte for byte, and the
// agent started on it admits no host that no entry names. With two entries,
// one goes as asked, and another group goes too.
TEST(AllowedPeerForms, NoToolDeleteOpensTheAgent) {
    const struct {
        const char* text;
        std::vector<std::string> args;
        answers admitted;  // 127.0.0.1, 127.0.0.2
    } refused[] = {
        {"[TCPIPAGENT]\nAllowedPeer00=\n", {"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer00"}, {0, 0}},
        {"[TCPIPAGENT]\nAllowedPeer_00=127.0.0.1\n", {"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer_00"}, {0, 0}},
        {"[TCPIPAGNET]\nAllowedPeer00=127.0.0.1\n", {"-r", "-g", "TCPIPAGNET", "-n", "AllowedPeer00"}, {0, 0}},
        {"[APP]\nPeerList=\n", {"-r", "-g", "APP", "-n", "PeerList"}, {0, 0}},
        {"[TCPIPAGENT]\nAllowedPeer00={KVE_TEST_SERVER_ADDR}\n", {"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer00"},
         {0, 0}},
        {"[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\n", {"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer00"}, {1, 0}},
        {"[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\n[AGENT]\nNote=x\n", {"-r", "-g", "TCPIPAGENT"}, {1, 0}},
    };
    for (const auto& c : refused) {
        OwnFile f(c.text);
        std::string err;
        EXPECT_EQ(cfgpatch_agent_file(f, c.args, &err), 1) << c.text;
        EXPECT_NE(err.find("is not deleted"), std::string::npos) << err;
        EXPECT_EQ(read_file(f.cfg()), c.text);
        EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2"}), c.admitted) << c.text << f.agent.output();
    }

    OwnFile f("[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nAllowedPeer01=127.0.0.3\n[AGENT]\nNote=x\n");
    EXPECT_EQ(cfgpatch_agent_file(f, {"-r", "-g", "TCPIPAGENT", "-n", "AllowedPeer01"}), 0);
    EXPECT_EQ(cfgpatch_agent_file(f, {"-r", "-g", "AGENT"}), 0);
    EXPECT_EQ(read_file(f.cfg()), "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\n\n");
    EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}), (answers{1, 0, 0}));
}

// Catalogues in a folder whose name reads like an entry ("peer=1"): the
// agent records it at the first start, and later starts find it recorded
// and leave the file as it is; the server stays admitted.
TEST(AllowedPeerForms, ACatalogueFolderThatReadsLikeAnEntryIsRecordedOnce) {
    OwnFile f("[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\n", {"-n", "c:\\peer=1"});
    fs::create_directories(f.agent.native("peer=1"));
    const fs::path bin = fs::path(program_path("agentrun")).parent_path();
    for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
        fs::copy_file(bin / cat, f.agent.native("peer=1/") + cat);
    std::string after_first;
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2"}), (answers{1, 0})) << "run " << run;
        const std::string text = read_file(f.cfg());
        if (run == 0) after_first = text;
        EXPECT_EQ(text, after_first) << "run " << run;
    }
    const std::size_t at = after_first.find("\nOperatingMsgCatDir=");
    EXPECT_EQ(after_first.find("\nOperatingMsgCatDir=c:\\peer=1\n"), at) << after_first;
    EXPECT_EQ(after_first.find("\nOperatingMsgCatDir=", at + 1), std::string::npos) << after_first;
}

// A file saved with a UTF-8 byte-order mark and CR LF line ends is read from
// its first header on, at every start, and keeps its mark and its one header
// through the agent's and a tool's rewrites, also where a second marked file
// was joined to it. A UTF-16 file is not read: the start stops and says why,
// and the file stays byte for byte.
TEST(AllowedPeerForms, ByteOrderMarks) {
    using namespace std::string_literals;
    const std::string marked = "\xEF\xBB\xBF[TCPIPAGENT]\r\nAllowedPeer00=127.0.0.1\r\n";
    OwnFile f(marked);
    auto headers = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("[TCPIPAGENT]", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(hellos_at_a_start(f, {"127.0.0.1", "127.0.0.2"}), (answers{1, 0})) << "run " << run;
        const std::string text = read_file(f.cfg());
        EXPECT_EQ(text.rfind(marked, 0), 0u) << text;
        EXPECT_EQ(headers(text), 1u) << text;
    }
    ASSERT_EQ(cfgpatch_agent_file(f, {"-g", "AGENT", "-n", "Note", "-v", "x"}), 0);
    const std::string text = read_file(f.cfg());
    EXPECT_EQ(text.rfind(marked, 0), 0u) << text;
    EXPECT_EQ(headers(text), 1u) << text;
    EXPECT_NE(text.find("\r\nNote=x\r\n"), std::string::npos) << text;

    // Two marked files joined: the second mark belongs to no line, so its
    // header is one; the server is admitted and nobody else, and the file
    // keeps that header, its line as it stood, the mark in front included.
    const std::string joined =
        "\xEF\xBB\xBF[AGENT]\r\nNote=x\r\n" "\xEF\xBB\xBF[TCPIPAGENT]\r\nAllowedPeer00=127.0.0.1\r\n";
    OwnFile j(joined);
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(hellos_at_a_start(j, {"127.0.0.1", "127.0.0.2"}), (answers{1, 0})) << "run " << run;
        const std::string text = read_file(j.cfg());
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF[AGENT]\r\nNote=x\r\n", 0), 0u) << text;
        EXPECT_EQ(headers(text), 1u) << text;
        EXPECT_NE(text.find("\r\n\xEF\xBB\xBF[TCPIPAGENT]\r\nAllowedPeer00=127.0.0.1\r\n"), std::string::npos) << text;
    }

    const std::string wide = "\xFF\xFE[\0T\0C\0P\0I\0P\0A\0G\0E\0N\0T\0]\0\r\0\n\0"s;
    OwnFile u(wide);
    ASSERT_TRUE(u.agent.start(false));
    EXPECT_EQ(u.agent.wait_exit(), 1) << u.agent.output();
    EXPECT_NE(u.agent.output().find("The configuration file c:\\etc\\kveagent.cfg cannot be read: it is UTF-16 text "
                                    "(it begins with the byte-order mark FF FE)"),
              std::string::npos)
        << u.agent.output();
    EXPECT_EQ(read_file(u.cfg()), wide);
}

}  // namespace
