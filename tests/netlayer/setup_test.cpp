// Set-up and zkn.ini: the trace mask, the networks as both enumerations list
// them, registering and releasing, and the versions written back.
#include <gtest/gtest.h>

#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

namespace {

// Expected stderr when the mask is 3, set explicitly or left to the default, and an error line is
// written.
const std::string kNotice401 =
    "ZKN version: 3.0.11: An error has occured in the networking software, check log file: C:\\NETLAYER.TXT\n";
// Expected stderr for masks 1 and 4, which include the version line, where the notice only names
// the trace file.
const std::string kNotice400 = "ZKN version: 3.0.11: Tracing to: C:\\NETLAYER.TXT\n";

}  // namespace

// For each mask, registers network A once and compares init's result, stderr and the trace file.
TEST(NetlayerSetup, TheTraceMaskChoosesTheNoticeAndTheLines) {
    struct {
        const char* trace;  // the [zkn-default] line
        const char* fixture;
        // The value the driver prints for init.
        int result;
        std::string notice, file;
    } cases[] = {
        // Default 3: a working registration writes nothing at all.
        {"", "zknrec", 0, "", ""},
        // Error lines are on at 3; the first one shows the error notice.
        {"", nullptr, -1, kNotice401,
         "InitDLLNetModule(). DLL Module:<C:\\ZKN\\A.DLL>\r\n  Can't LoadLibrary(). Retd<0>\r\n"},
        {"trace=3\n", "zknno258", -1, kNotice401, "TSR/DLL version incorrect\r\n"},
        {"trace=1\n", "zknno258", -1, kNotice400, "TSR/DLL version incorrect\r\n"},
        // Bit 0x02 alone has no version line; 0 has no lines at all.
        {"trace=2\n", "zknno258", -1, "", ""},
        {"trace=0\n", nullptr, -1, "", ""},
        {"trace=abc\n", nullptr, -1, "", ""},
        // 4 brings 0x23: the version line and the error lines come with the calls.
        {"trace=4\n", "zknno258", -1, kNotice400,
         "InitSocketLibrary(). ZKN version: 3.0.11\r\n (3 times)\r\n  NetKey:<A>\r\nGetNetData()\r\n"
         "  Searching for Key:<A>\r\n  Found:<Net A>\r\n    Key:<A>\r\n    Desc:<Net A>\r\n"
         "    Module:<C:\\ZKN\\A.DLL>\r\n    Private:<pa>\r\n    Type:<1>\r\nGetNetData():Retd.<1>\r\n"
         "InitDLLNetModule(). DLL Module:<C:\\ZKN\\A.DLL>\r\nTSR/DLL version incorrect\r\n"
         "  NetBeingServiced:<>\r\nInitSocketLibrary():Retd.<-1>\r\n  (errno=0) <--------------------------------!!\r\n"
         "ZKN WEP()\r\nZKN WEP() exit\r\n"},
    };
    // Each case gets a fresh drive, so no trace file or zkn.ini carries over between cases.
    for (auto& c : cases) {
        NetDrive drive;
        // A null fixture leaves C:\ZKN\A.DLL absent, so loading it fails and only the mask decides
        // what gets written.
        if (c.fixture) drive.Module(c.fixture, "A.DLL");
        // The module path is written literally rather than taken from Module, because the
        // null-fixture cases never copy anything.
        drive.Ini(std::string("[zkn-transports]\nA=Net A\n[zkn-default]\n") + c.trace +
                  Network("A", "C:\\ZKN\\A.DLL", "private=pa\n"));
        auto r = drive.Run("init A\n");
        SCOPED_TRACE(c.trace);
        EXPECT_EQ(r.out, "init = " + std::to_string(c.result) + "\n");
        EXPECT_EQ(r.err, c.notice);
        // Trace returns "" for a missing file, so the empty cases accept either no trace file or
        // an empty one.
        EXPECT_EQ(drive.Trace(), c.file);
    }
}

// One registration with mask 4 traces every step. It rewrites the library version and adds the
// module version to the network's section.
TEST(NetlayerSetup, ARegistrationTracesEveryStepAndRecordsBothVersionsOnce) {
    NetDrive drive;
    drive.Module("zknrec", "A.DLL");
    // The comment line, CRLF endings and spaced "A = Net A" check that the rewrite leaves every
    // other byte alone.
    const std::string head = "; networks\r\n[zkn-transports]\r\nA = Net A\r\n\r\n[zkn-default]\r\ntrace=4\r\nversion = ";
    const std::string tail =
        "\r\n\r\n[A-transport]\r\ndllmodule=netlayer.dll\r\nnetmodule=C:\\ZKN\\A.DLL\r\nnetinterface=DLL\r\n"
        "private=pa\r\n";
    // 2.9 differs from the library's version, so this run must replace it. The section has no
    // module version line yet.
    drive.Ini(head + "2.9" + tail);
    auto r = drive.Run("init A\ndeinit\n");
    EXPECT_EQ(r.out, "init = 0\ndeinit = 0\n");
    // The expected trace has two " (3 times)" lines, both absent on the second run below.
    EXPECT_EQ(drive.Trace(),
              "InitSocketLibrary(). ZKN version: 3.0.11\r\n (3 times)\r\n  NetKey:<A>\r\nGetNetData()\r\n"
              "  Searching for Key:<A>\r\n  Found:<Net A>\r\n    Key:<A>\r\n    Desc:<Net A>\r\n"
              "    Module:<C:\\ZKN\\A.DLL>\r\n    Private:<pa>\r\n    Type:<1>\r\nGetNetData():Retd.<1>\r\n"
              "InitDLLNetModule(). DLL Module:<C:\\ZKN\\A.DLL>\r\n  Getting DLL proc addresses\r\n"
              "InitDLLNetModule():Retd.<0>\r\n  Calling _dllInitTransport() in <C:\\ZKN\\A.DLL>\r\n (3 times)\r\n"
              "  NetBeingServiced:<A>\r\nInitSocketLibrary():Retd.<0>\r\nDeinitSocketLibrary()\r\n"
              "DeinitSocketLibrary():Retd.<0>\r\nZKN WEP()\r\nZKN WEP() exit\r\n");
    // Only the two version lines changed; every other byte stayed.
    EXPECT_EQ(drive.IniText(), head + "3.0.11" + tail + "version=1.0\r\n");

    // The next process finds both versions equal and writes neither again.
    r = drive.Run("init A\ndeinit\n", {{"ZKNFIX_VERSION", "1.0"}});
    // Both versions already match, so the trace lacks the folded " (3 times)" lines that the first
    // run wrote.
    EXPECT_EQ(drive.Trace().find(" (3 times)"), std::string::npos);
    EXPECT_EQ(drive.IniText(), head + "3.0.11" + tail + "version=1.0\r\n");
    // A new module version is written over the old one.
    drive.Run("init A\n", {{"ZKNFIX_VERSION", "2.5"}});
    // A different module version replaces the existing line in place instead of adding a second
    // one.
    EXPECT_EQ(drive.IniText(), head + "3.0.11" + tail + "version=2.5\r\n");
}

// Twelve networks are listed, and three are dropped: O names another dllmodule, X has interface
// xyz and N has an empty netmodule. That leaves nine, in section order.
TEST(NetlayerSetup, BothEnumerationsListTheUsableNetworksInSectionOrder) {
    NetDrive drive;
    // The quoted description keeps "My net" and drops " rest". L and U show that lowercase
    // dllmodule and interface "Dll" are accepted.
    std::string ini =
        "[zkn-transports]\nQ=\"My net\" rest\nP=plain text\nL=lower\nO=other\nD=dll\nT=tsr\nX=xyz\n"
        "F=decnet\nG=apple\nU=unspec\nN=no module\nM=mapped\n"
        "[zkn-default]\ntrace=0\n";
    for (const char* key : {"Q", "P", "D"}) ini += Network(key, std::string("C:\\ZKN\\") + key + ".DLL");
    // AF_APPLE still lists family 2, while af_decnet gives 12, AF_UNSPEC gives 0 and a mappingDLL
    // line sets the fourth field to 1.
    ini += Network("G", "C:\\ZKN\\G.DLL", "family=AF_APPLE\n");
    ini += "[L-transport]\ndllmodule=netlayer.dll\nnetmodule=L.DLL\nnetinterface=DLL\nprivate=pl\n";
    ini += "[O-transport]\ndllmodule=other.dll\nnetmodule=O.DLL\nnetinterface=DLL\n";
    ini += "[T-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=T.EXE\nnetinterface=tsr\n";
    ini += "[X-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=X.DLL\nnetinterface=xyz\n";
    ini += "[F-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=F.DLL\nnetinterface=DLL\nfamily=af_decnet\n";
    ini += "[U-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=U.DLL\nnetinterface=Dll\nfamily=AF_UNSPEC\n";
    ini += "[N-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=\nnetinterface=DLL\n";
    ini += "[M-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=M.DLL\nnetinterface=DLL\nmappingDLL=MAP.DLL\n";
    drive.Ini(ini);
    // enum 0 lists all nine and enum 12 only the family-12 network. With the second argument, enum
    // 2 stops after Q and answers 0. enum 99 matches nothing and answers -1.
    auto r = drive.Run("enum 0\nenum 12\nenum 2 1\nenum 99\nnets\ninit T\n");
    EXPECT_EQ(r.out,
              "  Q|My net|2|0|C:\\ZKN\\Q.DLL||1\n"
              "  P|plain text|2|0|C:\\ZKN\\P.DLL||1\n"
              "  L|lower|2|0|L.DLL|pl|1\n"
              "  D|dll|2|0|C:\\ZKN\\D.DLL||1\n"
              "  T|tsr|2|0|T.EXE||2\n"
              "  F|decnet|12|0|F.DLL||1\n"
              "  G|apple|2|0|C:\\ZKN\\G.DLL||1\n"
              "  U|unspec|0|0|U.DLL||1\n"
              "  M|mapped|2|1|M.DLL||1\n"
              "enum = 1\n"
              "  F|decnet|12|0|F.DLL||1\n"
              "enum = 1\n"
              "  Q|My net|2|0|C:\\ZKN\\Q.DLL||1\n"
              "enum = 0\n"
              "enum = -1\n"
              "nets = 9\n  Q|My net\n  P|plain text\n  L|lower\n  D|dll\n  T|tsr\n  F|decnet\n  G|apple\n"
              "  U|unspec\n  M|mapped\n  rest zeroed, beyond untouched\n"
              // A TSR network is listed but cannot be registered.
              "init = -1\n");
}

// EnumZKNNets fills at most twenty entries and zeroes the rest. A missing or empty list gives 0
// networks.
TEST(NetlayerSetup, EnumZKNNetsWritesAtMostTwentyAndZeroesTheRest) {
    std::string twenty;
    // The twenty listing lines expected when twenty-five networks are configured.
    for (int i = 0; i < 20; ++i) twenty += "  N" + std::to_string(i) + "|net " + std::to_string(i) + "\n";
    struct {
        int networks;
        bool file;
        std::string out;
    } cases[] = {
        {25, true, "nets = 20\n" + twenty + "  rest zeroed, beyond untouched\n  N0|net 0|2|0|X.DLL||1\nenum = 0\n"},
        {0, true, "nets = 0\n  rest zeroed, beyond untouched\nenum = -1\n"},
        {0, false, "nets = 0\n  rest zeroed, beyond untouched\nenum = -1\n"},
    };
    for (auto& c : cases) {
        NetDrive drive;
        std::string list = "[zkn-transports]\n", sections;
        for (int i = 0; i < c.networks; ++i) {
            list += "N" + std::to_string(i) + "=net " + std::to_string(i) + "\n";
            sections += Network("N" + std::to_string(i), "X.DLL");
        }
        // With no file, zkn.ini is never written, and the result matches an empty list.
        if (c.file) drive.Ini(list + sections);
        // The callback's 0 ends the walk at the first network.
        EXPECT_EQ(drive.Run("nets\nenum 0 1\n").out, c.out);
    }
}

// Registrations are counted, so two inits need two deinits before the module is unloaded. A deinit
// with none left answers -3.
TEST(NetlayerSetup, RegistrationsCountCallsAndTheDefaultNetworkStandsInForNoKey) {
    NetDrive drive;
    std::string a = drive.Module("zknrec", "A.DLL");
    std::string log = drive.drive().native("calls.log");
    std::string ini = "[zkn-transports]\nA=net a\n" + Network("A", a, "private=pa\n");
    // An empty transport= gives no default network, so "init NULL" and init with an empty key both
    // fail with -1.
    drive.Ini(ini + "[zkn-default]\ntransport=\n");
    // The calls log shows one load, a module init for each registration, and deinit only on the
    // last release, followed by "unloaded".
    auto r = drive.Run(
        "deinit\ninit NULL\ninit \"\"\ninit A\ninit A\ndeinit\nwho\ncalls " + drive.Native(a) +
            "\ndeinit\ndeinit\ncalls " + drive.Native(a) + "\n",
        {{"ZKNFIX_LOG", log}});
    EXPECT_EQ(r.out,
              "deinit = -3\ninit = -1\ninit = -1\ninit = 0\ninit = 0\ndeinit = 0\nwho = 0 pa\n"
              "calls " + drive.Native(a) + ":\nload\ninit pa\nzkncall 2\ninit pa\nzkncall 2\ndeinit\nzkncall 99\n"
              "deinit = 0\ndeinit = -3\ncalls " + drive.Native(a) + ":\nunloaded\n");

    // With transport=A, "init NULL" registers the default network A.
    drive.Ini(ini + "[zkn-default]\ntransport=A\n");
    r = drive.Run("init NULL\nwho\ndeinit\n");
    EXPECT_EQ(r.out, "init = 0\nwho = 0 pa\ndeinit = 0\n");

    // What the module's _dllInitTransport answers is the result; the
    // registration stays and is given back as usual.
    r = drive.Run("init A\nwho\ndeinit\ndeinit\n", {{"ZKNFIX_INIT_RESULT", "7"}});
    // The module's init result 7 is returned unchanged, yet the registration is kept, so who still
    // sees pa and one deinit succeeds before -3.
    EXPECT_EQ(r.out, "init = 7\nwho = 0 pa\ndeinit = 0\ndeinit = -3\n");
}
