#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/config_peers.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/catgen/catwrite.h"
#include "toollib/peer_lines.h"
#include "platform/error.h"
#include "platform/file.h"
#include "test_env.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

class Config : public ::testing::Test {
protected:
    TempDrive c{'C'};
    config_record* cfg = nullptr;

    void SetUp() override {
        agent_state* s = agent_state_create();
        ASSERT_NE(s, nullptr);
        s->nls_path = "C:\\kve\\nls";
        cfg = config_get();
        ASSERT_NE(cfg, nullptr);
        ASSERT_EQ(init_config_defaults(), 0);
    }
    void TearDown() override {
        log_close_catalogs();
        agent_state_destroy();
    }

    // The log's notes read as their texts, on standard output (no log is
    // open): message 925 of a catalogue in the fixture's folder.
    void log_notes_as_texts() {
        kvetest::write_file(c.native("kve/nls/agtmsg.cat"), catwrite::write({{925, "%s"}}));
        log_close_catalogs();
    }

    std::string cfg_file() const { return c.native("etc/kveagent.cfg"); }

    // Start-up's two steps after the defaults.
    void start(const std::optional<std::string>& text) {
        if (text) kvetest::write_file(cfg_file(), *text);
        EXPECT_EQ(misc_cfg_paths(cfg), 0);
        EXPECT_EQ(misc_read_config(cfg), 0);
    }
};

void expect_defaults(const config_record& r) {
    EXPECT_EQ(r.RPCCommPacketTimeout, 600);
    EXPECT_EQ(r.BDTCommPacketTimeout, 600);
    EXPECT_EQ(r.RPCTimeout, 60);
    EXPECT_EQ(r.UpdateIPTries, 3);
    EXPECT_EQ(r.UpdateIPInterval, 1440);
    EXPECT_EQ(r.ClientName, "<UNKNOWN>");
    EXPECT_EQ(r.DefaultServer, "<UNKNOWN>");
    EXPECT_EQ(r.DebugMode | r.DebugLevel | r.AutoUpdateIP | r.UpdateIPAtBootup | r.AlwaysUpdate |
                  r.PeriodicMessagingAccess | r.AbortOnInitWhenError,
              0);
    EXPECT_EQ(r.ClientObjectID.get(), "");
    EXPECT_EQ(r.SynchronizationMode, "");
    for (const auto& p : r.AllowedPeer) EXPECT_EQ(p, "");
}

TEST_F(Config, PathsAndMissingFile) {
    start(std::nullopt);
    EXPECT_EQ(cfg->section, "TCPIPAGENT");
    EXPECT_EQ(cfg->cfg_path, "c:\\etc\\kveagent.cfg");
    EXPECT_EQ(cfg->id_path, "c:\\kveid.tag");
    EXPECT_EQ(cfg->catalogue_dir, "C:\\kve\\nls");
    expect_defaults(*cfg);
    EXPECT_FALSE(plat::path_exists("c:\\etc\\kveagent.cfg"));  // never created
}

TEST_F(Config, EmptyFileGetsTheCatalogueDirectoryOnly) {
    start("");
    expect_defaults(*cfg);
    EXPECT_EQ(kvetest::read_file(cfg_file()), "[TCPIPAGENT]\nOperatingMsgCatDir=C:\\kve\\nls\n\n");
}

// The start's write-back keeps every line it does not change byte for byte,
// its own line end included; the lines it adds take the first line's end.
TEST_F(Config, AdministratorsLinesSurviveTheStart) {
    const struct {
        const char* name;
        std::string text, after;
        const char* client;  // ClientName as read
    } cases[] = {
        {"comments", "; managed by the help desk\r\n[TCPIPAGENT]\r\n; do not touch\r\nClientName=pc1\r\n;x=y\r\n",
         "; managed by the help desk\r\n[TCPIPAGENT]\r\n; do not touch\r\nClientName=pc1\r\n;x=y\r\n"
         "OperatingMsgCatDir=C:\\kve\\nls\r\n\r\n", "pc1"},
        {"a form feed first, indentation, blanks at the ends, LF, CR LF and lone CR",
         "\f; help desk\r\n  [TCPIPAGENT] \n\tClientName=pc1 \t\r ;x=y\r\n\v\r\n[AGENT]\nMachineID=m\r",
         "\f; help desk\r\n  [TCPIPAGENT] \n\tClientName=pc1 \t\r ;x=y\r\nOperatingMsgCatDir=C:\\kve\\nls\r\n\v\r\n"
         "[AGENT]\nMachineID=m\r\r\n", "pc1"},
        {"the value replaced keeps its line's indentation, key as written and line end",
         "[TCPIPAGENT]\r\n operatingmsgcatdir=C:\\old \n[AGENT]\r\n\r\n",
         "[TCPIPAGENT]\r\n operatingmsgcatdir=C:\\kve\\nls \n[AGENT]\r\n\r\n", "<UNKNOWN>"},
    };
    for (const auto& k : cases) {
        start(k.text);
        EXPECT_EQ(kvetest::read_file(cfg_file()), k.after) << k.name;
        EXPECT_EQ(cfg->ClientName, k.client) << k.name;
    }
}

TEST_F(Config, KeysAndConversions) {
    ScopedEnv env("KVE_CFG_SERVER", "server.example");
    const std::string long_peer = "a-very-long-host-name-that-is-not-cut.example";
    start("[TCPIPAGENT]\n"
          "rpccommpackettimeout=30\n"
          "BDTCommPacketTimeout=99999999999\n"
          "AllowedPeer00=10.0.0.1\n"
          "AllowedPeer07=" + long_peer + "\n"
          "AllowedPeer100=ignored\n"
          "DebugMode=258\n"
          "DebugLevel=-1\n"
          "UpdateIPTries=  7 tries\n"
          "UpdateIPInterval=2\n"
          "ClientName=pc-17\n"
          "ClientObjectID=plain\n"
          "NTClientObjectID=nt\n"
          "UpdateIPAtBootup=yes\n"
          "AutoUpdateIP=Y\n"
          "AlwaysUpdate=true\n"
          "PeriodicMessagingAccess=Daily\n"
          "AbortOnInitWhenError=y\n"
          "DefaultServer={KVE_CFG_SERVER}\n"
          "SynchronizationMode=full-sync\n"
          "CMDRemoteHost=" + std::string(150, 'h') + "\n"
          "CMDRemoteExec=PENDING\n"
          "[TCPIPAGENT]\n"
          "CMDRemoteArgs=-x\n");
    EXPECT_EQ(cfg->RPCCommPacketTimeout, 30);
    EXPECT_EQ(cfg->BDTCommPacketTimeout, 600);  // out of range: default kept
    EXPECT_EQ(cfg->AllowedPeer[0], "10.0.0.1");
    EXPECT_EQ(cfg->AllowedPeer[7], long_peer);  // kept whole
    EXPECT_EQ(cfg->AllowedPeer[1], "");
    EXPECT_EQ(cfg->DebugMode, 2);
    EXPECT_EQ(cfg->DebugLevel, 255);
    EXPECT_EQ(cfg->UpdateIPTries, 7);
    EXPECT_EQ(cfg->UpdateIPInterval, 5);
    EXPECT_EQ(cfg->ClientName, "pc-17");
    EXPECT_EQ(cfg->ClientObjectID.get(), "nt");
    EXPECT_EQ(cfg->UpdateIPAtBootup, 1);
    EXPECT_EQ(cfg->AutoUpdateIP, 1);
    EXPECT_EQ(cfg->AlwaysUpdate, 0);
    EXPECT_EQ(cfg->PeriodicMessagingAccess, 1);
    EXPECT_EQ(cfg->AbortOnInitWhenError, 1);
    EXPECT_EQ(cfg->DefaultServer, "server.example");
    EXPECT_EQ(cfg->SynchronizationMode, "FULL-SYNC");
    EXPECT_EQ(cfg->CMDRemoteHost, std::string(99, 'h'));
    EXPECT_EQ(cfg->CMDRemoteExec, "PENDING");
    EXPECT_EQ(cfg->CMDRemoteArgs, "-x");  // found in the second section of that name
    EXPECT_EQ(cfg->CurrentWorkingDir, "");
}

// Each key alone: the value it gives, and for the number keys the warning at
// start that names a text that is not wholly a number or a value the agent
// changes, with the value used ("": no such warning).
TEST_F(Config, SmallTableOfSingleKeys) {
    const std::string value = "Configuration value ";
    struct Case {
        std::string line;
        std::function<bool(const config_record&)> check;
        std::optional<std::string> warned = std::nullopt;  // none: not looked at
    } cases[] = {
        {"UpdateIPInterval=soon", [](auto& r) { return r.UpdateIPInterval == 5; },
         value + "UpdateIPInterval \"soon\" is not a number (it reads as 0); 5 is used."},
        {"UpdateIPInterval=2", [](auto& r) { return r.UpdateIPInterval == 5; },
         value + "UpdateIPInterval \"2\" is below 5; 5 is used."},
        {"UpdateIPInterval=5", [](auto& r) { return r.UpdateIPInterval == 5; }, ""},
        {"UpdateIPInterval=60", [](auto& r) { return r.UpdateIPInterval == 60; }, ""},
        // The record keeps a time-out as read; a wait of 0 or less is one
        // second where it is used.
        {"RPCCommPacketTimeout=ten", [](auto& r) { return r.RPCCommPacketTimeout == 0; },
         value + "RPCCommPacketTimeout \"ten\" is not a number (it reads as 0); 1 is used."},
        {"RPCCommPacketTimeout=", [](auto& r) { return r.RPCCommPacketTimeout == 0; },
         value + "RPCCommPacketTimeout \"\" is not a number (it reads as 0); 1 is used."},
        {"RPCCommPacketTimeout=0", [](auto& r) { return r.RPCCommPacketTimeout == 0; },
         value + "RPCCommPacketTimeout \"0\" is below 1; 1 is used."},
        {"RPCCommPacketTimeout=+30", [](auto& r) { return r.RPCCommPacketTimeout == 30; }, ""},
        {"BDTCommPacketTimeout=30s", [](auto& r) { return r.BDTCommPacketTimeout == 30; },
         value + "BDTCommPacketTimeout \"30s\" is not a number; 30 is used."},
        {"BDTCommPacketTimeout=-2147483649", [](auto& r) { return r.BDTCommPacketTimeout == 600; },
         value + "BDTCommPacketTimeout \"-2147483649\" is out of range; 600 is used."},
        {"UpdateIPTries=0", [](auto& r) { return r.UpdateIPTries == 0; },
         value + "UpdateIPTries \"0\" is below 1; 1 is used."},
        {"UpdateIPTries=1", [](auto& r) { return r.UpdateIPTries == 1; }, ""},
        {"RPCTimeout=-7", [](auto& r) { return r.RPCTimeout == -7; }, ""},
        {"RPCTimeout=" + std::string(150, '9') + "x", [](auto& r) { return r.RPCTimeout == 60; },
         value + "RPCTimeout \"" + std::string(100, '9') + "...\" is out of range; 60 is used."},
        {"RPCTimeout=1e3", [](auto& r) { return r.RPCTimeout == 1; },
         value + "RPCTimeout \"1e3\" is not a number; 1 is used."},
        {"DebugMode=258", [](auto& r) { return r.DebugMode == 2; },
         value + "DebugMode \"258\" is not within 0 to 255; 2 is used."},
        {"DebugMode=770x", [](auto& r) { return r.DebugMode == 2; },
         value + "DebugMode \"770x\" is not a number (it reads as 770); 2 is used."},
        {"DebugLevel=-1", [](auto& r) { return r.DebugLevel == 255; },
         value + "DebugLevel \"-1\" is not within 0 to 255; 255 is used."},
        {"DebugMode=2", [](auto& r) { return r.DebugMode == 2; }, ""},
        {"ClientName=pc1", [](auto& r) { return r.RPCCommPacketTimeout == 600 && r.UpdateIPInterval == 1440; }, ""},
        {"AutoUpdateIP=true", [](auto& r) { return r.AutoUpdateIP == 0; }},
        {"AutoUpdateIP=", [](auto& r) { return r.AutoUpdateIP == 0; }},
        {"PeriodicMessagingAccess=yes", [](auto& r) { return r.PeriodicMessagingAccess == 0; }},
        {"ClientObjectID=only-plain", [](auto& r) { return r.ClientObjectID.get() == "only-plain"; }},
        {"ClientName=", [](auto& r) { return r.ClientName.empty(); }},
        {"ClientName=" + std::string(120, 'n'), [](auto& r) { return r.ClientName == std::string(99, 'n'); }},
        {"DefaultServer=" + std::string(99, 's'), [](auto& r) { return r.DefaultServer == std::string(99, 's'); }},
    };
    log_notes_as_texts();
    for (const auto& k : cases) {
        ASSERT_EQ(init_config_defaults(), 0);
        testing::internal::CaptureStdout();
        start("[TCPIPAGENT]\n" + k.line + "\n");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(k.check(*cfg)) << k.line;
        if (!k.warned) continue;
        if (k.warned->empty())
            EXPECT_EQ(out.find(value), std::string::npos) << k.line << "\n" << out;
        else
            EXPECT_NE(out.find(*k.warned + "\n"), std::string::npos) << k.line << "\n" << out;
    }
}

TEST_F(Config, ClientNameFromTheHost) {
    EXPECT_EQ(misc_host_client_name("localhost"), "localhost");
    EXPECT_EQ(misc_host_client_name("no-such-host.invalid"), std::nullopt);

    start("[TCPIPAGENT]\nClientName=x@Hy\n");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    auto expected = misc_host_client_name(host);
    EXPECT_EQ(cfg->ClientName, expected.value_or("<UNKNOWN>"));
    EXPECT_EQ(cfg->ClientName.find('.'), std::string::npos);
}

TEST_F(Config, GetAndSetKey) {
    const std::string path = "c:\\etc\\kveagent.cfg";
    std::string out = "stale";
    EXPECT_EQ(cfg_get_key(path, "TCPIPAGENT", "a", out), -1);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(cfg_set_key(path, "TCPIPAGENT", "a", "1"));
    EXPECT_FALSE(plat::path_exists(path));

    kvetest::write_file(cfg_file(), "[AGENT]\nMachineID=m\n[TCPIPAGENT]\nref={AGENT:MachineID}-x\n");
    EXPECT_EQ(cfg_get_key(path, "tcpipagent", "REF", out), 0);
    EXPECT_EQ(out, "m-x");
    out = "stale";
    EXPECT_EQ(cfg_get_key(path, "TCPIPAGENT", "none", out), -1);
    EXPECT_EQ(out, "");
    // A read leaves the file as it was.
    EXPECT_EQ(kvetest::read_file(cfg_file()), "[AGENT]\nMachineID=m\n[TCPIPAGENT]\nref={AGENT:MachineID}-x\n");

    // Every line stays where it stood: the sets add their own lines only
    // (and an empty line at the end).
    EXPECT_TRUE(cfg_set_key(path, "TCPIPAGENT", "LinkStatus", "UP"));
    EXPECT_TRUE(cfg_set_key(path, "AGENT", "machineid", "n"));
    EXPECT_EQ(kvetest::read_file(cfg_file()),
              "[AGENT]\nMachineID=n\n[TCPIPAGENT]\nref={AGENT:MachineID}-x\nLinkStatus=UP\n\n");
}

// Keys of several groups in one replacement, as the start writes its own: a
// key the file cannot hold is left out, and the others are written.
TEST_F(Config, EachKeyInOneReplacement) {
    const std::string path = "c:\\etc\\kveagent.cfg";
    EXPECT_TRUE(cfg_set_each_key(path, {}));
    EXPECT_FALSE(cfg_set_each_key(path, {{"AGENT", "MachineID", "m"}}));  // never creates the file
    EXPECT_FALSE(plat::path_exists(path));

    kvetest::write_file(cfg_file(), "[TCPIPAGENT]\r\nClientName=pc1\r\n");
    plat::set_last_error(0);
    EXPECT_FALSE(cfg_set_each_key(path, {{"TCPIPAGENT", "OperatingMsgCatDir", "C:\\{nls}"},
                                         {"AGENT", "MachineID", "m"},
                                         {"TCPIPAGENT", "Bad\nKey", "x"}}));
    EXPECT_EQ(plat::last_error(), plat::ERR_INVALID_PARAMETER);
    EXPECT_EQ(kvetest::read_file(cfg_file()), "[TCPIPAGENT]\r\nClientName=pc1\r\n\r\n[AGENT]\r\nMachineID=m\r\n\r\n");

    EXPECT_TRUE(cfg_set_each_key(path, {{"TCPIPAGENT", "OperatingMsgCatDir", "C:\\nls"}, {"AGENT", "MachineID", "n"}}));
    EXPECT_EQ(kvetest::read_file(cfg_file()),
              "[TCPIPAGENT]\r\nClientName=pc1\r\nOperatingMsgCatDir=C:\\nls\r\n\r\n[AGENT]\r\nMachineID=n\r\n\r\n");
}

TEST_F(Config, SetKeyFromManyThreadsLosesNothing) {
    kvetest::write_file(cfg_file(), "[TCPIPAGENT]\n");
    const std::string path = "c:\\etc\\kveagent.cfg";
    constexpr int kThreads = 8, kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &path] {
            for (int k = 0; k < kKeys; ++k)
                cfg_set_key(path, "TCPIPAGENT", "K" + std::to_string(t) + "_" + std::to_string(k), std::to_string(k));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            std::string out;
            EXPECT_EQ(cfg_get_key(path, "TCPIPAGENT", "K" + std::to_string(t) + "_" + std::to_string(k), out), 0);
            EXPECT_EQ(out, std::to_string(k));
        }
    }
}

TEST_F(Config, SetKeyReportsAFailedWrite) {
    kvetest::write_file(cfg_file(), "[TCPIPAGENT]\nk=1\n");
    ASSERT_EQ(plat::set_writable("c:\\etc\\kveagent.cfg", false), 0);
    EXPECT_FALSE(cfg_set_key("c:\\etc\\kveagent.cfg", "TCPIPAGENT", "k", "2"));
    EXPECT_EQ(kvetest::read_file(cfg_file()), "[TCPIPAGENT]\nk=1\n");
}

// Lines that speak of peers in a form the reader drops stay in the file at
// every write-back, so that the next start finds them (and admits nobody)
// again; each is named with its line, and a read entry with a value is not.
TEST_F(Config, LinesOfPeersSurviveEveryWriteBack) {
    const std::string text = "AllowedPeer00 10.0.0.1\n[TCPIPAGENT]\nAllowedPeer01:10.0.0.2\nAllowedPeer02=\n"
                             "ClientName=pc1\n  peers go here  \n[peers\n";
    start(text);
    EXPECT_FALSE(any_allowed_peer(*cfg));
    EXPECT_EQ(cfg->AllowedPeerUnread,
              (std::vector<std::string>{"line 1 \"AllowedPeer00 10.0.0.1\"", "line 3 \"AllowedPeer01:10.0.0.2\"",
                                        "line 4 \"AllowedPeer02=\"", "line 6 \"  peers go here  \"",
                                        "line 7 \"[peers\""}));
    EXPECT_TRUE(cfg_set_key(cfg->cfg_path, "AGENT", "MachineID", "m"));
    EXPECT_EQ(kvetest::read_file(cfg_file()),
              "AllowedPeer00 10.0.0.1\n[TCPIPAGENT]\nAllowedPeer01:10.0.0.2\nAllowedPeer02=\nClientName=pc1\n"
              "  peers go here  \n[peers\nOperatingMsgCatDir=C:\\kve\\nls\n\n[AGENT]\nMachineID=m\n\n");

    start("[TCPIPAGENT]\nAllowedPeer00=10.0.0.1\n;AllowedPeer01 ours\nsomething else\n");
    EXPECT_TRUE(any_allowed_peer(*cfg));
    EXPECT_TRUE(cfg->AllowedPeerUnread.empty());
}

TEST(ConfigPeers, FormsOfValuesAndLines) {
    const struct {
        const char* value;
        peer_entry_form form;
    } values[] = {
        {"10.0.0.1", peer_entry_form::dotted_address}, {"0.0.0.0", peer_entry_form::dotted_address},
        {"010.0.0.1", peer_entry_form::other_number},   {"127.1", peer_entry_form::other_number},
        {"0x7f.0.0.1", peer_entry_form::other_number},  {"2130706433", peer_entry_form::other_number},
        {"10.0.0.256", peer_entry_form::other_number},  {"server-1.example", peer_entry_form::host_name},
        {"srv_2.", peer_entry_form::host_name},         {" 10.9.0.2", peer_entry_form::neither},
        {"10.9.0.2 ; the server", peer_entry_form::neither}, {"a..b", peer_entry_form::neither},
        {"host#1", peer_entry_form::neither},
    };
    for (const auto& v : values) EXPECT_EQ(allowed_peer_form(v.value), v.form) << v.value;

    const struct {
        const char* line;
        bool speaks;
    } lines[] = {
        {"AllowedPeer_00=x", true}, {"#allowedpeers00=x", true}, {"AllowPeer00 x", true},
        {"  [PEER]", true},         {"P-e-e-r", true},           {";AllowedPeer00=x", false},
        {"  ; peers", false},       {"ClientName=pc1", false},   {"Pe er", false},
        // Names, not values: what a line is called, never what it holds.
        {"ClientName=SHOPPE-ERP01", false}, {"DefaultServer=peerhost", false}, {"Dir=C:\\peer", false},
        {"AllowedPeer00:10.0.0.1", true},   {"peers: 10.0.0.1", true},        {"note PEER", false},
        // A header's name, and the text after its ']' as a line of its own.
        {"[TCPIPAGENT] AllowedPeer00=x", true}, {"[TCPIPAGENT]AllowedPeer00 x", true},
        {"[TCPIPAGENT] ; peers", false},         {"[S] x=peer", false},
        // Entries glued into a value, by a lost line end or a slip: every
        // piece before a '=' is a name.
        {"ClientName=xAllowedPeer00=10.0.0.1", true}, {"Foo=AllowedPeer00=10.0.0.1", true},
        {"A=B=AllowedPeer00=x", true},                {"Command=a=b", false},
        {"Url=http://host/?peer", false},             {";x=AllowedPeer00=1", false},
        {"[S] x=AllowedPeer00=1", true},              {"[S] ;x=AllowedPeer00=1", false},
    };
    for (const auto& l : lines) EXPECT_EQ(ini_line_speaks_of_peers(l.line), l.speaks) << l.line;
}

// An entry written with references that leave nothing (an unset variable,
// itself, an empty key) is meant but not read: with no other entry, nobody is
// admitted, and each is named with its raw value. One that leads to an
// address is that address.
TEST_F(Config, EntriesThatExpandToNothingAreNamedAndAdmitNobody) {
    ScopedEnv unset("KVE_TEST_SERVER_ADDR", nullptr);
    start("[TCPIPAGENT]\nAllowedPeer00={KVE_TEST_SERVER_ADDR}\nAllowedPeer01={AllowedPeer01}\nAllowedPeer02={Empty}\n"
          "Empty=\n");
    EXPECT_FALSE(any_allowed_peer(*cfg));
    EXPECT_EQ(cfg->AllowedPeerUnread,
              (std::vector<std::string>{"line 2 \"AllowedPeer00={KVE_TEST_SERVER_ADDR}\" (expands to nothing)",
                                        "line 3 \"AllowedPeer01={AllowedPeer01}\" (expands to nothing)",
                                        "line 4 \"AllowedPeer02={Empty}\" (expands to nothing)"}));
    EXPECT_NE(kvetest::read_file(cfg_file()).find("AllowedPeer00={KVE_TEST_SERVER_ADDR}\n"), std::string::npos);

    start("[TCPIPAGENT]\nAllowedPeer00={Server}\nServer=10.0.0.1\n");
    EXPECT_EQ(cfg->AllowedPeer[0], "10.0.0.1");
    EXPECT_TRUE(cfg->AllowedPeerUnread.empty());
}

// A link at the file's name, or on its way, whose target is missing (a file
// system not mounted yet) is a file that cannot be read, not a missing one;
// only a name that holds nothing at all is.
TEST_F(Config, ALinkThatLeadsToNothingIsNoMissingFile) {
    std::filesystem::create_directories(c.native("etc"));
    ASSERT_EQ(::symlink("gone.cfg", cfg_file().c_str()), 0);
    EXPECT_EQ(cfg_unreadable(cfg_file_path()), "a link on its way leads to nothing");
    EXPECT_EQ(misc_cfg_paths(cfg), 0);
    EXPECT_EQ(misc_read_config(cfg), -1);
    EXPECT_TRUE(std::filesystem::is_symlink(cfg_file()));

    std::filesystem::remove(cfg_file());
    std::filesystem::remove(c.native("etc"));
    ASSERT_EQ(::symlink("mnt/etc", c.native("etc").c_str()), 0);
    EXPECT_EQ(cfg_unreadable(cfg_file_path()), "a link on its way leads to nothing");
    EXPECT_EQ(misc_read_config(cfg), -1);

    std::filesystem::remove(c.native("etc"));
    EXPECT_EQ(cfg_unreadable(cfg_file_path()), std::nullopt);
    EXPECT_EQ(misc_read_config(cfg), 0);
}

// A file that is there but cannot be read is never taken as empty; a missing
// one is.
TEST_F(Config, AFileThatCannotBeReadIsNoEmptyFile) {
    EXPECT_EQ(cfg_unreadable(cfg_file_path()), std::nullopt);
    std::filesystem::create_directories(cfg_file());
    EXPECT_EQ(cfg_unreadable(cfg_file_path()), "a folder stands at its name");
    EXPECT_EQ(misc_cfg_paths(cfg), 0);
    EXPECT_EQ(misc_read_config(cfg), -1);
    EXPECT_TRUE(std::filesystem::is_directory(cfg_file()));
}

}  // namespace
