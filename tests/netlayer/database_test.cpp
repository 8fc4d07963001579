// Look-ups through the fixture modules in fresh processes: registration and
// error cells, missing routines, host records and addresses translated by
// the mapping library, and the traced lines.
#include <gtest/gtest.h>

#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

namespace {

// The look-ups cover names known and unknown to the fixture, NULL names and addresses, and host
// name buffers of 64, 4 and 0 bytes.
const char kLookups[] =
    "hostbyname fixturehost\nhostbyname nope\nphostbyname fixturehost\nphostbyname NULL\n"
    "hostbyaddr 0A000001 4 2\nhostbyaddr 0B000001 4 2\nhostbyaddr NULL 4 2\n"
    "protobyname fixproto\nprotobynumber 99\nprotobynumber 5\nservbyname fixserv tcp\nservbyport 8080 NULL\n"
    "hostname 64\nhostname 4\nhostname 0\n";

}  // namespace

// Each command prints err as the driver's preset 12345 unless the layer writes the error cell.
TEST(NetlayerDatabase, LookupsNeedARegistrationAndSetTheirErrorCells) {
    NetDrive drive;
    drive.Ini("[zkn-transports]\nA=a\nS=s\n" + Network("A", drive.Module("zknrec", "A.DLL")) +
              Network("S", drive.Module("zknsparse", "S.DLL")));
    // Without init every look-up gives NULL or -1 with -3 in its error cell. zkncall answers -1,
    // sets len to 0 and zeroes the first four bytes of its 0xAA-filled buffer.
    auto r = drive.Run(std::string(kLookups) + "inetaddr 1.2.3.4\nntoa 01020304\nzkncall 2\n");
    EXPECT_EQ(r.out,
              "hostbyname = NULL err=-3\nhostbyname = NULL err=-3\nphostbyname = NULL err=-3\n"
              "phostbyname = NULL err=-3\nhostbyaddr = NULL err=-3\nhostbyaddr = NULL err=-3\n"
              "hostbyaddr = NULL err=-3\nprotobyname = NULL 0 err=-3\nprotobynumber = NULL 0 err=-3\n"
              "protobynumber = NULL 0 err=-3\nservbyname = NULL 0 err=-3\nservbyport = NULL 0 err=-3\n"
              "hostname = -1 err=-3 \nhostname = -1 err=-3 \nhostname = -1 err=-3 \n"
              "inetaddr = FFFFFFFF\nntoa = NULL\nzkncall = -1 len=0 out=00000000AA\n");

    // With A registered, unknown names and numbers give 1001, and NULL names and addresses give
    // 22. A host name that does not fit in 4 or 0 bytes gives 14.
    r = drive.Run(std::string("init A\n") + kLookups);
    EXPECT_EQ(r.out,
              "init = 0\n"
              // _gethostbyname alone leaves the error cell as it stood.
              "hostbyname = fixturehost 0A000001 err=12345\nhostbyname = NULL err=1001\n"
              "phostbyname = fixturehost 0A000001 err=0\nphostbyname = NULL err=22\n"
              "hostbyaddr = fixturehost 0A000001 err=0\nhostbyaddr = NULL err=1001\nhostbyaddr = NULL err=22\n"
              "protobyname = fixproto 99 err=0\nprotobynumber = fixproto 99 err=0\nprotobynumber = NULL 0 err=1001\n"
              "servbyname = fixserv 8080 err=0\nservbyport = fixserv 8080 err=0\n"
              "hostname = 0 err=0 fixturehost\nhostname = -1 err=14 \nhostname = -1 err=14 \n");

    // A module without the routine: a failure with the error cell at 0.
    r = drive.Run("init S\nprotobyname fixproto\nhostname 64\nzkncall 2\n");
    // S lacks these routines, so the calls fail, and zkncall leaves len at 8 without touching the
    // buffer.
    EXPECT_EQ(r.out, "init = 0\nprotobyname = NULL 0 err=0\nhostname = -1 err=0 \nzkncall = -1 len=8 out=AAAAAAAAAA\n");
}

// With M's mapping on, _pgethostbyname and _gethostbyaddr hand their records to the mapping
// library, which receives the host record and the copy's size. _gethostbyname never does.
TEST(NetlayerDatabase, TheMappingLibraryTranslatesHostRecordsAndAddresses) {
    struct {
        const char* steer;  // ZKNFIX_MAP_HOST
        std::string out, mapCalls;
    } cases[] = {
        {"ok",
         "phostbyname = mapped-fixturehost 01020304 err=0\nhostbyname = fixturehost 0A000001 err=12345\n"
         "hostbyaddr = mapped-fixturehost 01020304 err=0\nhostbyaddr = NULL err=1001\n",
         "map hostent fixturehost " + std::to_string(sizeof(zkn_hostent_copy)) + "\nmap hostaddr 2 4 0B000001\n"
         "map hostent fixturehost " + std::to_string(sizeof(zkn_hostent_copy)) + "\n"},
        // Refused: no host record; the client's own address is looked up.
        {nullptr,
         "phostbyname = NULL err=0\nhostbyname = fixturehost 0A000001 err=12345\nhostbyaddr = NULL err=1001\n"
         "hostbyaddr = NULL err=1001\n",
         "map hostent fixturehost " + std::to_string(sizeof(zkn_hostent_copy)) + "\nmap hostaddr 2 4 0B000001\n"},
    };
    for (auto& c : cases) {
        NetDrive drive;
        drive.Ini("[zkn-transports]\nM=m\n" + Network("M", drive.Module("zknrec", "M.DLL"),
                                                      "mappingDLL=" + drive.Module("zknmap", "MAP.DLL") + "\n"));
        kvetest::EnvChanges env;
        // ZKNFIX_MAP_HOST=ok makes the fixture library translate, and without it the library
        // refuses.
        if (c.steer) env.push_back({"ZKNFIX_MAP_HOST", c.steer});
        // An address longer than the room of a host record is not translated.
        auto r = drive.Run("init M\nphostbyname fixturehost\nhostbyname fixturehost\nhostbyaddr 0B000001 4 2\n"
                           "hostbyaddr 0B000001 200 2\n",
                           env);
        // When translation is refused, _pgethostbyname gives NULL with err 0. The address is then
        // looked up by the module itself, which does not know 0B000001 and gives 1001.
        EXPECT_EQ(r.out, "init = 0\n" + c.out);
        // Only the 4-byte address reaches the library; the 200-byte one never appears in its
        // calls.
        EXPECT_EQ(nltest::CallsLog(drive, "map h"), c.mapCalls);
    }
}

TEST(NetlayerDatabase, LookupsTraceWhatTheyWereGiven) {
    NetDrive drive;
    drive.Ini("[zkn-transports]\nA=a\n[zkn-default]\ntrace=4\n" + Network("A", drive.Module("zknrec", "A.DLL")));
    drive.Run("init A\ntrace 30 0\nphostbyname fixturehost\nphostbyname nope\nhostbyaddr 0A000001 2 2\n"
              "protobyname fixproto\nprotobynumber 99\nservbyname fixserv NULL\nservbyport 8080 NULL\nhostname 4\n");
    std::string trace = drive.Trace();
    // Skips the text up to and including the first "DeinitSocketLibrary()" line, whose 21
    // characters plus CR LF make the 23.
    trace = trace.substr(trace.find("DeinitSocketLibrary()\r\n") + 23);
    // 8080 is 0x1F90, and with its bytes swapped it reads 0x901F, the 36895 shown. The gethostname
    // line shows xxxx because the 4-byte buffer was left as the driver filled it.
    EXPECT_EQ(trace,
              "gethostbyname(). Name:<fixturehost>\r\n  IP Addr:<10.0.0.1>\r\n"
              "gethostbyname(). Name:<nope>\r\n  (errno=1001) <--------------------------------!!\r\n"
              // Only the two bytes given are read for the address text.
              "gethostbyaddr(). addr:<10.0.0.0>\r\n  (errno=1001) <--------------------------------!!\r\n"
              "getprotobyname(). name:<fixproto>\r\ngetprotobyname():Retd.<99>\r\n"
              "getprotobynumber(). number:<99>\r\ngetprotobynumber():Retd.<fixproto>\r\n"
              // Ports in host byte order.
              "getservbyname(). name:<fixserv>\r\ngetservbyname():Retd. port no.<36895>\r\n"
              "getservbyport(). number:<36895>\r\ngetservbyport():Retd. service<fixserv>\r\n"
              "Calling gethostname(). len:<4>\r\n  name:<xxxx>\r\ngethostname():Retd.<-1>\r\n"
              "  (errno=14) <--------------------------------!!\r\n"
              "ZKN WEP()\r\nZKN WEP() exit\r\n");
}
