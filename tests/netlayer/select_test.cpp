// _select across transports, against recording fixture modules in fresh
// processes: passes per network, ready sockets mapped back, refusals and the
// compact trace of a polling client.
#include <gtest/gtest.h>

#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

namespace {

// Networks A and B on two copies of the fixture; descriptors 0 to 3 on A
// (module sockets 0 to 3) and 4 to 7 on B (module sockets 0 to 3).
std::string TwoNetworks(NetDrive& drive, const std::string& defaults = "") {
    drive.Ini("[zkn-transports]\nA=a\nB=b\n[zkn-default]\n" + defaults + Network("A", drive.Module("zknrec", "A.DLL")) +
              Network("B", drive.Module("zknrec", "B.DLL")));
    return "init A\nsockets 4 2 1 0\ninit B\nsockets 4 2 1 0\n";
}

const char kOpened[] = "init = 0\nsockets = 0 .. 3 err=0\ninit = 0\nsockets = 4 .. 7 err=0\n";

// The select lines of the fixture's log.
std::string Selects(const NetDrive& drive) { return nltest::CallsLog(drive, "select "); }

}  // namespace

TEST(NetlayerSelect, PassesGoPerNetworkAndReadySocketsMapBack) {
    struct {
        const char* name;
        const char* ready;  // what both modules report ready
        const char* call;
        std::string out, selects;
    } cases[] = {
        {"one descriptor on each network: two passes, the results summed", "r3", "select 8 3,7 - NULL 2.5",
         "select = 2 err=0 r=3,7 w=- e=NULL", "select 4 00000008 00000000 00000000 2.5\n"
                                              "select 4 00000008 00000000 00000000 2.5\n"},
        {"read and write on one network: one pass", "w3", "select 8 1,3 3 - 0.0",
         "select = 1 err=0 r=- w=3 e=-", "select 4 0000000A 00000008 00000000 0.0\n"},
        {"the second network's descriptor comes first in the pass after", "r1", "select 8 1,5 1,5 NULL NULL",
         "select = 2 err=0 r=1,5 w=- e=NULL", "select 2 00000002 00000002 00000000 0.0\n"
                                              "select 2 00000002 00000002 00000000 0.0\n"},
        {"bits at and above nfds stay as they were", "r0,r1", "select 1 0,1,200 - - 0.0",
         "select = 1 err=0 r=0,1,200 w=- e=-", "select 1 00000001 00000000 00000000 0.0\n"},
        {"nothing asked: the thread's own network is polled once", "", "select 0 NULL NULL NULL NULL",
         "select = 0 err=0 r=NULL w=NULL e=NULL", "select 0 00000000 00000000 00000000 0.0\n"},
        {"nfds above 256", "", "select 257 3 - - 0.0", "select = -1 err=22 r=3 w=- e=-", ""},
        {"nfds below 0", "", "select -1 3 - - 0.0", "select = -1 err=22 r=3 w=- e=-", ""},
        {"a free descriptor first", "r3", "select 20 12 13 - 0.0", "select = -1 err=38 r=12 w=13 e=-", ""},
    };
    for (auto& c : cases) {
        NetDrive drive;
        auto r = drive.Run(TwoNetworks(drive) + c.call + "\n", {{"ZKNFIX_READY", c.ready}});
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.out, kOpened + c.out + "\n");
        EXPECT_EQ(Selects(drive), c.selects);
    }
}

TEST(NetlayerSelect, FailuresKeepWhatEarlierPassesFound) {
    NetDrive drive;
    // A free descriptor after another network's: the first pass answers, then -1.
    auto r = drive.Run(TwoNetworks(drive) + "close 6\nselect 8 2,6 - - 0.0\n", {{"ZKNFIX_READY", "r2"}});
    EXPECT_EQ(r.out, kOpened + std::string("close = 0 err=0\nselect = -1 err=38 r=2,6 w=- e=-\n"));
    // A transport's failure ends the passes with its error cell.
    NetDrive failing;
    r = failing.Run(TwoNetworks(failing) + "select 8 1,5 - - 0.0\n", {{"ZKNFIX_SELECT", "-1"}, {"ZKNFIX_ERR", "9"}});
    EXPECT_EQ(r.out, kOpened + std::string("select = -1 err=9 r=5 w=- e=-\n"));
    EXPECT_EQ(Selects(failing), "select 2 00000002 00000000 00000000 0.0\n");
    // A module without _dllselect.
    NetDrive sparse;
    sparse.Ini("[zkn-transports]\nS=s\n" + Network("S", sparse.Module("zknsparse", "S.DLL")));
    EXPECT_EQ(sparse.Run("init S\nsocket 2 1 0\nselect 1 0 - - 0.0\n").out,
              "init = 0\nsocket = 0 err=0\nselect = -1 err=-9 r=- w=- e=-\n");
    // Nothing asked and no registration.
    EXPECT_EQ(sparse.Run("select 0 NULL NULL NULL NULL\n").out, "select = -1 err=38 r=NULL w=NULL e=NULL\n");
}

TEST(NetlayerSelect, AReadySocketIsGivenToTheLowestDescriptorAskedThatHoldsIt) {
    NetDrive drive;
    drive.Ini("[zkn-transports]\nA=a\n" + Network("A", drive.Module("zknrec", "A.DLL")));
    // Every descriptor holds module socket 7.
    auto r = drive.Run("init A\nsockets 3 2 1 0\nselect 3 1,2 - - 0.0\nselect 3 2 - - 0.0\n",
                       {{"ZKNFIX_SOCKET", "7"}, {"ZKNFIX_READY", "r7"}});
    EXPECT_EQ(r.out, "init = 0\nsockets = 0 .. 2 err=0\nselect = 1 err=0 r=1 w=- e=-\nselect = 1 err=0 r=2 w=- e=-\n");
}

TEST(NetlayerSelect, APollingClientIsTracedWithOneFoldingLinePerCall) {
    NetDrive drive;
    std::string open = TwoNetworks(drive, "trace=4\n");
    drive.Run(open + "trace 30 0 marker\nselect 8 4 NULL NULL 0.0\nselect 8 4 NULL NULL 0.0\nselect 8 4 NULL NULL 0.0\n"
                     "select 8 4 NULL NULL 0.0\nselect 8 5 NULL NULL 0.0\n",
              {{"ZKNFIX_READY", ""}});
    std::string trace = drive.Trace();
    trace = trace.substr(trace.find("DeinitSocketLibrary()\r\n") + 23);
    EXPECT_EQ(trace,
              // The first call in full, the second its entry line, the third on
              // folded into one line; other read descriptors end the run.
              "select(). nfds:<8>\r\n  timeout secs <0x0>\r\n  timeout usecs <0x0>\r\n  fds on entry:\r\n"
              "    read fds:<0x10>\r\n  fds on exit:\r\n    read fds:<0x0>\r\nselect():Retd.<0>\r\n"
              "select(). nfds:<8>\r\n"
              "    select()...repeated request/result on read fds:<0x10> (2 times)\r\n"
              "select(). nfds:<8>\r\n  timeout secs <0x0>\r\n  timeout usecs <0x0>\r\n  fds on entry:\r\n"
              "    read fds:<0x20>\r\n  fds on exit:\r\n    read fds:<0x0>\r\nselect():Retd.<0>\r\n"
              "ZKN WEP()\r\nZKN WEP() exit\r\n");
}
