// The socket calls against the recording fixture module, in fresh processes:
// descriptors, defaults, refusals, address mapping and the traced lines.
#include <gtest/gtest.h>

#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

namespace {

// zkn.ini with the network A on a copy of the fixture and the given extras.
NetDrive& NetworkA(NetDrive& drive, const char* fixture = "zknrec", const std::string& more = "",
                const std::string& defaults = "") {
    // Builds the whole ini text: A maps to transport a, the default section takes the given
    // defaults, and the network section for A names a copy of the fixture module and gets
    // private=pa plus any extra lines.
    drive.Ini("[zkn-transports]\nA=a\n[zkn-default]\n" + defaults +
              Network("A", drive.Module(fixture, "A.DLL"), "private=pa\n" + more));
    return drive;
}

// The calls log that registering on A alone leaves. Tests append the socket calls they expect to
// it, so any extra module call shows up as a mismatch.
const std::string kRegistered = "load\ninit pa\nzkncall 2\n";
// The fixture's transport-form address (family 2, port 8080, 10.0.0.1) in hex.
const std::string kAddr = "02001F900A000001" + std::string(16, '0');

}  // namespace

// Descriptor -1 is negative, 256 and 300 lie past the 256-descriptor range, and 7 was never
// opened. Each must fail with err 38 before reaching the module.
TEST(NetlayerSocketCalls, DescriptorsThatNameNoSocketCallNoTransport) {
    NetDrive drive;
    NetworkA(drive);
    std::string script = "init A\n";
    std::string out = "init = 0\n";
    // The same fifteen calls are scripted for each of the four descriptors, with matching expected
    // lines appended in the same order.
    for (const char* d : {"-1", "300", "256", "7"}) {
        script += std::string("recv ") + d + " 4\nsend " + d + " 4\nclose " + d + "\nlisten " + d + " 5\nshutdown " +
                  d + " 1\nfcntl " + d + " 4 4\nbind " + d + " NULL 0\nconnect " + d + " NULL 0\nsetsockopt " + d +
                  " 0xFFFF 4 NULL 0\ngetsockopt " + d + " 0xFFFF 4 4\nsendto " + d + " 4 NULL 0\nrecvfrom " + d +
                  " 4 16\n";
        // Out-parameters come back as passed. getsockopt keeps len 4 and its zero value, and
        // recvfrom keeps fromlen 16 and its buffer pattern.
        out += "recv = -1 err=38\nsend = -1 err=38\nclose = -1 err=38\nlisten = -1 err=38\nshutdown = -1 err=38\n"
               "fcntl = -1 err=38\nbind = -1 err=38\nconnect = -1 err=38\nsetsockopt = -1 err=38\n"
               "getsockopt = -1 err=38 len=4 value=00000000\nsendto = -1 err=38\n"
               "recvfrom = -1 err=38 fromlen=16 from=" + std::string(64, 'A') + "\n";
        // These three calls take an address length of 16, which the refusal leaves at 16.
        for (const char* c : {"accept", "getsockname", "getpeername"}) {
            script += std::string(c) + " " + d + " 16\n";
            out += std::string(c) + " = -1 err=38 len=16 addr=" + std::string(40, 'A') + "\n";
        }
    }
    EXPECT_EQ(drive.Run(script).out, out);
    // The log equals registration alone, which proves no refused call went down to the module.
    EXPECT_EQ(nltest::CallsLog(drive), kRegistered);
}

// A socket before init fails with -3. After init, 256 sockets take descriptors 0 to 255 and the
// 257th fails with 55. Closing 5 and asking again gives 5 back, so the lowest free descriptor is
// taken first.
TEST(NetlayerSocketCalls, DescriptorsGoLowestFirstAndRunOutAt256) {
    struct {
        const char* socket;  // what the module's _dllsocket gives
        std::string out, calls;
    } cases[] = {
        // All 256 descriptors on one module socket: the 257th is closed again.
        {"7", "sockets = 0 .. 255 err=0\nsocket = -1 err=55\nclose = 0 err=0\nsocket = 5 err=0\n", "-> 7\nclose 7\n"},
        // The module's own numbers run out of the range a descriptor can hold.
        {"", "sockets = 0 .. 255 err=0\nsocket = -1 err=55\nclose = 0 err=0\nsocket = 5 err=0\n", "-> 256\nclose 256\n"},
    };
    // A fresh drive per case, so descriptor numbering and the calls log start empty each time.
    for (auto& c : cases) {
        NetDrive drive;
        NetworkA(drive);
        auto r = drive.Run("socket 2 1 0\ninit A\nsockets 256 2 1 0\nsocket 2 1 0\nclose 5\nsocket 2 1 0\n",
                           {{"ZKNFIX_SOCKET", c.socket}});
        // The line before "init = 0" is the pre-registration socket call failing with -3.
        EXPECT_EQ(r.out, "socket = -1 err=-3\ninit = 0\n" + c.out);
        std::string log = nltest::CallsLog(drive);
        // The refused 257th call must show the module socket being closed right after it was made.
        // With a fixed 7 that is "close 7"; with the fixture's own counting it is "close 256".
        EXPECT_NE(log.find("socket 2 1 0 " + c.calls), std::string::npos) << c.socket;
    }
    // A socket number no descriptor can name is closed again at once.
    NetDrive drive;
    // The module hands out 300 here, which no descriptor can hold.
    NetworkA(drive);
    // Both calls fail alike. The refused socket took no descriptor, so nothing changes between the
    // first call and the second.
    EXPECT_EQ(drive.Run("init A\nsocket 2 1 0\nsocket 2 1 0\n", {{"ZKNFIX_SOCKET", "300"}}).out,
              "init = 0\nsocket = -1 err=55\nsocket = -1 err=55\n");
    // Each module socket numbered 300 is closed at once, and the log shows this for both calls.
    EXPECT_EQ(nltest::CallsLog(drive), kRegistered + "socket 2 1 0 -> 300\nclose 300\nsocket 2 1 0 -> 300\nclose 300\n");
    // A failing _dllsocket passes its error cell on.
    EXPECT_EQ(drive.Run("init A\nsocket 2 1 0\n", {{"ZKNFIX_SOCKET", "-1"}, {"ZKNFIX_ERR", "47"}}).out,
              "init = 0\nsocket = -1 err=47\n");
}

// Null or zero arguments reach the module with values the layer supplies. The calls log shows the
// exact bytes passed down.
TEST(NetlayerSocketCalls, DefaultsTheLayerFillsIn) {
    NetDrive drive;
    NetworkA(drive);
    auto r = drive.Run(
        "init A\nsocket 2 2 0\nsocket 2 1 0\n"
        "bind 1 NULL 0\nconnect 1 NULL 99\n"
        "setsockopt 1 0xFFFF 0x80 NULL 0\nsetsockopt 1 0xFFFF 8 NULL 0\nsetsockopt 1 0xFFFF 8 11223344 0\n"
        "setsockopt 1 0xFFFF 8 NULL 100\nsetsockopt 1 0xFFFF 8 1122 2\n"
        "accept 1 NULL\naccept 1 16\n"
        "getpeername 1 0\ngetsockname 1 NULL\ngetsockname 1 16\n"
        "recvfrom 1 8 NULL\nrecvfrom 1 8 0\n");
    // accept and getsockname with a length of 16 get the fixture's 16-byte address plus untouched
    // trailing bytes. A zero or null length gives err 14 for the name calls. accept and recvfrom
    // still succeed but report length 0.
    EXPECT_EQ(r.out,
              "init = 0\nsocket = 0 err=0\nsocket = 1 err=0\nbind = 0 err=0\nconnect = 0 err=0\n"
              "setsockopt = 0 err=0\nsetsockopt = 0 err=0\nsetsockopt = 0 err=0\nsetsockopt = 0 err=0\n"
              "setsockopt = 0 err=0\n"
              "accept = 2 err=0 len=0 addr=" + std::string(40, 'A') + "\n"
              "accept = 3 err=0 len=16 addr=" + kAddr + "AAAAAAAA\n"
              "getpeername = -1 err=14 len=0 addr=" + std::string(40, 'A') + "\n"
              "getsockname = -1 err=14 len=0 addr=" + std::string(40, 'A') + "\n"
              "getsockname = 0 err=0 len=16 addr=" + kAddr + "AAAAAAAA\n"
              "recvfrom = 8 err=0 fromlen=0 from=" + std::string(64, 'A') + "\n"
              "recvfrom = 8 err=0 fromlen=0 from=" + std::string(64, 'A') + "\n");
    // 52 hex characters make 26 zero bytes, the length the layer uses when the client passes no
    // address.
    std::string zero26(52, '0');
    // A few cases traced through the log. With a null value, a given length of 100 goes down as 16
    // zero bytes, while an explicit value of length 2 goes as is. getpeername and the null-length
    // getsockname never reach the module. recvfrom always asks the module for 26 bytes of source.
    EXPECT_EQ(nltest::CallsLog(drive),
              kRegistered +
                  // A datagram socket, and every accepted one, get option 0x40.
                  "socket 2 2 0 -> 0\nsetsockopt 0 65535 64 4 01000000\nsocket 2 1 0 -> 1\n"
                  // No address: 26 zero bytes, whatever length was given.
                  "bind 1 26 " + zero26 + "\nconnect 1 26 " + zero26 + "\n"
                  // No value: {1, 0} for linger, else 0; length 0 is 4.
                  "setsockopt 1 65535 128 4 01000000\nsetsockopt 1 65535 8 4 00000000\n"
                  "setsockopt 1 65535 8 4 11223344\nsetsockopt 1 65535 8 16 00000000000000000000000000000000\n"
                  "setsockopt 1 65535 8 2 1122\n"
                  "accept 1 26 -> 2\nsetsockopt 2 65535 64 4 01000000\n"
                  "accept 1 16 -> 3\nsetsockopt 3 65535 64 4 01000000\n"
                  "getsockname 1 16\nrecvfrom 1 8 0 26\nrecvfrom 1 8 0 26\n");
}

// With the zknsparse fixture, close fails with -9 yet still frees descriptor 0. recv on 0 then
// gets 38, and the next socket reuses 0.
TEST(NetlayerSocketCalls, MissingRoutinesFailWithMinusNineAndCloseStillFrees) {
    NetDrive drive;
    NetworkA(drive, "zknsparse");
    EXPECT_EQ(drive.Run("init A\nsocket 2 1 0\nclose 0\nrecv 0 4\nsocket 2 1 0\n").out,
              "init = 0\nsocket = 0 err=0\nclose = -1 err=-9\nrecv = -1 err=38\nsocket = 0 err=0\n");
    NetDrive nosend;
    NetworkA(nosend, "zknnosend");
    // With zknnosend, send fails with -9 while recv on the same socket still works.
    EXPECT_EQ(nosend.Run("init A\nsocket 2 1 0\nsend 0 4\nrecv 0 4\n").out,
              "init = 0\nsocket = 0 err=0\nsend = -1 err=-9\nrecv = 4 err=0\n");
    // No send line appears in the log, so the -9 came from the layer without calling the module.
    EXPECT_EQ(nltest::CallsLog(nosend), kRegistered + "socket 2 1 0 -> 0\nrecv 0 4 0\n");
}

// deinit closes the registration's module sockets in descriptor order. After that, descriptor 1 is
// unknown, and a new registration numbers from 0 again.
TEST(NetlayerSocketCalls, AReleasedRegistrationTakesItsDescriptorsWithIt) {
    NetDrive drive;
    NetworkA(drive);
    EXPECT_EQ(drive.Run("init A\nsocket 2 1 0\nsocket 2 1 0\ndeinit\nrecv 1 4\ninit A\nsocket 2 1 0\n").out,
              "init = 0\nsocket = 0 err=0\nsocket = 1 err=0\ndeinit = 0\nrecv = -1 err=38\ninit = 0\n"
              "socket = 0 err=0\n");
    EXPECT_EQ(nltest::CallsLog(drive), kRegistered +
                                           "socket 2 1 0 -> 0\nsocket 2 1 0 -> 1\ndeinit\nclose 0\nclose 1\n" +
                                           kRegistered + "socket 2 1 0 -> 0\n");
}

// Each case gives its name, fixture environment, script after one socket, expected output and the
// calls logged after that socket.
TEST(NetlayerSocketCalls, AddressesTravelThroughTheMappingLibrary) {
    struct {
        const char* name;
        kvetest::EnvChanges env;
        const char* script;
        std::string out, calls;
    } cases[] = {
        // Refused: the transport form as far as both buffers reach, and its
        // length at most 28, whatever the entry scribbled.
        {"incoming refused", {}, "recvfrom 0 8 16\nrecvfrom 0 8 8\n",
         "recvfrom = 8 err=0 fromlen=16 from=" + kAddr + std::string(32, 'A') + "\n"
         "recvfrom = 8 err=0 fromlen=16 from=02001F900A000001" + std::string(48, 'A') + "\n",
         "recvfrom 0 8 0 16\nmap in 16 16\nrecvfrom 0 8 0 16\nmap in 16 8\n"},
        {"incoming mapped", {{"ZKNFIX_MAP_IN", "ok"}}, "recvfrom 0 8 16\ngetsockname 0 16\n",
         "recvfrom = 8 err=0 fromlen=6 from=4D4150504544" + std::string(52, 'A') + "\n"
         "getsockname = 0 err=0 len=6 addr=4D4150504544" + std::string(28, 'A') + "\n",
         "recvfrom 0 8 0 16\nmap in 16 16\ngetsockname 0 16\nmap in 16 16\n"},
        {"outgoing mapped", {{"ZKNFIX_MAP_OUT", "4"}}, "bind 0 02001F90 16\n", "bind = 0 err=0\n",
         "map out 16 26\nbind 0 4 EEEEEEEE\n"},
        // A length the work buffer cannot hold: the client's address goes.
        {"outgoing too long", {{"ZKNFIX_MAP_OUT", "30"}}, "connect 0 02001F90 4\n", "connect = 0 err=0\n",
         "map out 4 26\nconnect 0 4 02001F90\n"},
        {"mapping off", {}, "xport NULL 0\nrecvfrom 0 8 16\n",
         "xport = 0\nrecvfrom = 8 err=0 fromlen=16 from=" + kAddr + std::string(32, 'A') + "\n",
         "recvfrom 0 8 0 16\n"},
    };
    // A fresh drive per case, each with the mapping library named in A's section.
    for (auto& c : cases) {
        NetDrive drive;
        // The mappingDLL line puts a copy of the zknmap fixture into the network section.
        NetworkA(drive, "zknrec", "mappingDLL=" + drive.Module("zknmap", "MAP.DLL") + "\n");
        auto r = drive.Run(std::string("init A\nsocket 2 1 0\n") + c.script, c.env);
        // SCOPED_TRACE labels any failure below with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.out, "init = 0\nsocket = 0 err=0\n" + c.out);
        // Two loads, the network module and the mapping library, then the mapping's init for A.
        // kRegistered.substr(5) drops its own leading "load\n", which has already appeared once.
        EXPECT_EQ(nltest::CallsLog(drive), "load\nload\nmap init A\n" + kRegistered.substr(5) + "socket 2 1 0 -> 0\n" + c.calls);
    }
}

// trace=4 writes each call's lines to the trace, CR-LF terminated. The setsockopt byte FF shows as
// -1, since the first byte is printed signed. 1F90 shows as port 8080. recv on unknown descriptor
// 9 adds an errno line. The registration's teardown writes the last two lines.
TEST(NetlayerSocketCalls, CallsTraceTheirLinesAndDumps) {
    NetDrive drive;
    NetworkA(drive, "zknrec", "", "trace=4\n");
    drive.Run("init A\nsocket 2 1 0\nsetsockopt 0 0xFFFF 8 FF000000 4\nlisten 0 5\nfcntl 0 4 4\nshutdown 0 2\n"
              "getpeername 0 16\nsendto 0 4 02001F900A000001 16\nrecv 9 4\n");
    std::string trace = drive.Trace();
    std::string expected =
        "socket(). Type:<1>\r\nsocket():Retd.<0>\r\n"
        "setsockopt(). Socket:<0>\r\n  optname:<8>\r\n  optlen:<4>\r\n  optval(1st byte):<-1>\r\nsetsockopt():Retd.<0>\r\n"
        "listen(). Socket:<0>\r\n  Backlog:<5>\r\nlisten():Retd.<0>\r\n"
        "fcntl(). Socket:<0>\r\n  cmd:<4>\r\n  arg:<4>\r\nfcntl():Retd.<0>\r\n"
        "shutdown(). Socket:<0>\r\n  How:<2>\r\nshutdown():Retd.<0>\r\n"
        "getpeername(). Socket:<0>\r\ngetpeername():Retd.<0>\r\n"
        "  namelen:<16>\r\n  Family:<2>\r\n  port:<8080>\r\n  IP Addr:<10.0.0.1>\r\n"
        "sendto(). Socket:<0>\r\n  Length:<4>\r\n"
        "  namelen:<16>\r\n  Family:<2>\r\n  port:<8080>\r\n  IP Addr:<10.0.0.1>\r\nsendto():Retd.<4>\r\n"
        "recv(). Socket:<9>\r\n  Length request:<4>\r\nrecv():Retd.<-1>\r\n"
        "  (errno=38) <--------------------------------!!\r\n"
        "ZKN WEP()\r\nZKN WEP() exit\r\n";
    // Only the text from the first socket line on is compared, so whatever init traced before it
    // is ignored.
    ASSERT_NE(trace.find("socket(). Type:<1>"), std::string::npos) << trace;
    EXPECT_EQ(trace.substr(trace.find("socket(). Type:<1>")), expected);

    // Dumps alone: a 2000-byte send hands its first 1024 bytes to the dump,
    // whose line holds 1024 characters; received data is dumped as it came.
    NetDrive dumps;
    // trace=24 makes the trace hold only the Data lines for the send of 2000 bytes and the two
    // recvs.
    NetworkA(dumps, "zknrec", "", "trace=24\n");
    dumps.Run("init A\nsocket 2 1 0\nsend 0 2000\nrecv 0 3\nrecv 0 0\n");
    std::string hex;
    // 509 bytes give 1018 hex characters, which with "Data:<" fill the 1024-character line. The
    // fixture's bytes count up from 0, wrapping at 256.
    for (int i = 0; i < 509; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02X", i & 0xFF);
        hex += b;
    }
    // The 3-byte recv dumps 000102, and the 0-byte recv adds no line.
    EXPECT_EQ(dumps.Trace(), "Data:<" + hex + "\r\nData:<000102>\r\n");
}
