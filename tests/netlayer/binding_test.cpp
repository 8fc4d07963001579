// Binding transport modules and mapping libraries, and the registrations of
// threads: shared records, the current registration, refusals.
#include <gtest/gtest.h>

#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

// Two worker threads register the same key A. The fixture module writes what the layer called in
// it to the log named by ZKNFIX_LOG.
TEST(NetlayerBinding, TwoThreadsShareOneRecordAndOneLoadedModule) {
    NetDrive drive;
    std::string a = drive.Module("zknrec", "A.DLL");
    std::string log = drive.drive().native("calls.log");
    drive.Ini("[zkn-transports]\nA=net a\n" + Network("A", a, "private=pa\n"));
    auto r = drive.Run("@t1 init A\n@t2 init A\n@t1 deinit\n@t1 deinit\n@t2 who\n@t2 deinit\ncalls " +
                           drive.Native(a) + "\n",
                       {{"ZKNFIX_LOG", log}});
    // t1's second deinit answers -3 because t1 has nothing left to release, while t2's
    // registration still answers "who" with A's private text.
    EXPECT_EQ(r.out, "init = 0\ninit = 0\ndeinit = 0\ndeinit = -3\nwho = 0 pa\ndeinit = 0\ncalls " +
                         drive.Native(a) + ":\nunloaded\n");
    // Loaded once, initialised and released once per registration, then unloaded.
    EXPECT_EQ(kvetest::read_file(log), "load\ninit pa\nzkncall 2\ninit pa\nzkncall 2\ndeinit\nzkncall 99\ndeinit\n");
}

// The second argument of SetDefaultXport works on the mapping: -1 leaves it as it is, 0 turns it
// off and 1 turns it on. The answer is 1 only while the current network's mapping is on, 0 when it
// has none or it is off, and -1 when the key names no registration. A NULL key keeps the current
// network.
TEST(NetlayerBinding, SetDefaultXportChoosesTheCurrentRegistrationAndItsMapping) {
    NetDrive drive;
    std::string ini = "[zkn-transports]\nA=a\nB=b\nM=m\n";
    ini += Network("A", drive.Module("zknrec", "A.DLL"), "private=pa\n");
    ini += Network("B", drive.Module("zknrec", "B.DLL"), "private=pb\n");
    ini += Network("M", drive.Module("zknrec", "M.DLL"), "private=pm\nmappingDLL=" + drive.Module("zknmap", "MAP.DLL") + "\n");
    drive.Ini(ini);
    auto r = drive.Run(
        "xport NULL -1\n"  // no registration at all
        "init A\ninit B\nwho\n"
        "xport A -1\nwho\n"            // A current, no mapping: 0
        "xport Z -1\nwho\n"            // never registered: -1, A stays current
        "xport NULL 1\nxport a -1\nwho\n"  // keys are compared with their case
        "init M\nxport NULL -1\nxport NULL 0\nxport NULL -1\nxport NULL 1\n"
        "xport B 1\nwho\nxport M -1\n"
        // Releasing M makes the first remaining registration, A, current.
        "deinit\nwho\n");
    // After two inits the later one, B, is current. "xport B 1" makes B current even though B has
    // no mapping to turn on, and M's mapping is still on when M is chosen again.
    EXPECT_EQ(r.out,
              "xport = -1\ninit = 0\ninit = 0\nwho = 0 pb\n"
              "xport = 0\nwho = 0 pa\n"
              "xport = -1\nwho = 0 pa\n"
              "xport = 0\nxport = -1\nwho = 0 pa\n"
              "init = 0\nxport = 1\nxport = 0\nxport = 0\nxport = 1\n"
              "xport = 0\nwho = 0 pb\nxport = 1\n"
              "deinit = 0\nwho = 0 pa\n");
}

// Each case loads N from a fixed module path. It then compares the first output line, the trace
// file and whether the module is still loaded. Only the module lacking _dllsend is kept, with a
// result of 0, and the TSR interface is refused without a trace line.
TEST(NetlayerBinding, ModulesThatCannotServeAreRefusedWithTheirLines) {
    struct {
        const char* fixture;  // nullptr: no such file
        const char* interface;
        int result;
        std::string file;
        bool loaded;
    } cases[] = {
        {nullptr, "DLL", -1, "InitDLLNetModule(). DLL Module:<C:\\ZKN\\N.DLL>\r\n  Can't LoadLibrary(). Retd<0>\r\n",
         false},
        {"zknno258", "DLL", -1, "TSR/DLL version incorrect\r\n", false},
        {"zknnoinit", "DLL", -1, "  Can't find _dllInitTransport() in <C:\\ZKN\\N.DLL>\r\n", false},
        {"zknnosend", "DLL", 0, "", true},
        {"zknrec", "TSR", -1, "", false},
    };
    for (auto& c : cases) {
        NetDrive drive;
        std::string module = "C:\\ZKN\\N.DLL";
        if (c.fixture) drive.Module(c.fixture, "N.DLL");
        drive.Ini(std::string("[zkn-transports]\nN=n\n[N-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=") + module +
                  "\nnetinterface=" + c.interface + "\n");
        auto r = drive.Run("init N\nwho\ncalls " + drive.Native(module) + "\n");
        SCOPED_TRACE(c.fixture ? c.fixture : "missing");
        // Only the first line is compared, since the rest holds the who and calls output.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "init = " + std::to_string(c.result));
        EXPECT_EQ(drive.Trace(), c.file);
        EXPECT_EQ(r.out.find("unloaded") == std::string::npos, c.loaded) << r.out;
    }

    // With call tracing, each missing routine but _dllzkncall has its line.
    NetDrive drive;
    // trace=4 in zkn-default turns on the call lines that name each missing routine.
    drive.Ini("[zkn-transports]\nN=n\n[zkn-default]\ntrace=4\n" + Network("N", drive.Module("zknnosend", "N.DLL")));
    EXPECT_EQ(drive.Run("init N\n").out, "init = 0\n");
    std::string trace = drive.Trace();
    EXPECT_NE(trace.find("  Getting DLL proc addresses\r\n  Can't get proc address for <_dllsend>\r\n"
                         "InitDLLNetModule():Retd.<0>\r\n"),
              std::string::npos)
        << trace;
}

// A MAP_INIT answer is kept only when its result is 0 and its length lies from 1 to 28. So 0:29,
// 0:0 and 0:-4 are refused just like result 1. A refused library is unloaded, after which
// SetDefaultXport(NULL, 1) answers 0.
TEST(NetlayerBinding, AMappingLibraryStaysOnlyWhenMapInitAnswersALengthThatFits) {
    struct {
        const char* answer;  // result:length of MAP_INIT
        const char* xport;   // what SetDefaultXport(NULL, 1) then gives
        bool loaded;
    } cases[] = {
        {"0:16", "xport = 1", true}, {"0:1", "xport = 1", true},  {"0:28", "xport = 1", true},
        {"1:16", "xport = 0", false}, {"0:29", "xport = 0", false}, {"0:0", "xport = 0", false},
        {"0:-4", "xport = 0", false},
    };
    for (auto& c : cases) {
        NetDrive drive;
        std::string map = drive.Module("zknmap", "MAP.DLL");
        drive.Ini("[zkn-transports]\nM=m\n" +
                  Network("M", drive.Module("zknrec", "M.DLL"), "mappingDLL=" + map + "\n"));
        // ZKNFIX_MAP_INIT steers what the fixture mapping library answers.
        auto r = drive.Run("init M\nxport NULL 1\ncalls " + drive.Native(map) + "\n", {{"ZKNFIX_MAP_INIT", c.answer}});
        SCOPED_TRACE(c.answer);
        // A kept library shows its load and the map init call naming network M.
        std::string calls = "calls " + drive.Native(map) + ":\n" + (c.loaded ? "load\nmap init M\n" : "unloaded\n");
        EXPECT_EQ(r.out, "init = 0\n" + std::string(c.xport) + "\n" + calls);
    }
    // A mapping library that is missing or has no ordinal 1 leaves the network without mapping.
    for (const char* fixture : {static_cast<const char*>(nullptr), "zknrec"}) {
        NetDrive drive;
        if (fixture) drive.Module(fixture, "MAP.DLL");
        drive.Ini("[zkn-transports]\nM=m\n" +
                  Network("M", drive.Module("zknrec", "M.DLL"), "mappingDLL=C:\\ZKN\\MAP.DLL\n"));
        // InitSocketLibrary still succeeds, and only the mapping is missing.
        EXPECT_EQ(drive.Run("init M\nxport NULL 1\n").out, "init = 0\nxport = 0\n");
    }
}
