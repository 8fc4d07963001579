// Internals of the socket layer, linked from the static library: the trace
// line formatter and the descriptor slots.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "binding.h"
#include "globals.h"
#include "netlayer_support.h"
#include "trace.h"

using namespace netlayer;

// Each case passes a format, a 32-bit value and an optional text. A text, when given, stands in
// for the one conversion. Otherwise the value is printed as that conversion asks, so "%u" with -1
// gives 4294967295. A doubled percent prints one percent sign, a second conversion prints empty,
// and an unknown one such as "%q" is kept as written.
TEST(NetlayerUnit, TraceLinesAreFormattedByTheirOneConversion) {
    struct {
        const char* format;
        int32_t value;
        const char* text;
        const char* line;
    } cases[] = {
        {"  Backlog:<%d>", -5, nullptr, "  Backlog:<-5>"},
        {"  port:<%u>", -1, nullptr, "  port:<4294967295>"},
        {"getpeername():Retd.<%ld>", 7, nullptr, "getpeername():Retd.<7>"},
        {"  NetKey:<%s>", 0, "A", "  NetKey:<A>"},
        // A text given for a number, and a number for a text without one.
        {"  Backlog:<%d>", 3, "x", "  Backlog:<x>"},
        {"  NetKey:<%s>", 42, nullptr, "  NetKey:<42>"},
        {"ZKN WEP()", 9, "ignored", "ZKN WEP()"},
        {"100%% <%d> <%d>", 1, nullptr, "100% <1> <>"},
        {"odd %q <%d>", 2, nullptr, "odd %q <2>"},
        {"", 1, nullptr, ""},
    };
    for (auto& c : cases) EXPECT_EQ(FormatTraceLine(c.format, c.value, c.text), c.line) << c.format;
}

// The module appends each call it gets to the file named by ZKNFIX_LOG. The test compares that
// file with the expected call list at the end.
TEST(NetlayerUnit, SlotsGoLowestFirstAndAreClearedWhenTheirRegistrationGoes) {
    nltest::NetDrive drive;
    std::string log = drive.drive().native("calls.log");
    kvetest::ScopedEnv env("ZKNFIX_LOG", log.c_str());
    std::string module = drive.Module("zknrec", "REC.DLL");
    drive.Ini("[zkn-transports]\nR=rec\n" + nltest::Network("R", module, "private=pr\n"));
    ASSERT_EQ(InitSocketLibrary("R"), 0);
    ThreadRegistration* r;
    {
        std::lock_guard guard(Lock());
        // The lookup runs under the library's lock, which is held only for this block.
        r = FindRegistration(0, "R", 1, nullptr);
    }
    ASSERT_NE(r, nullptr);
    // Slots are given out lowest first, 0 upward, here with handles 1000 upward. Once every slot
    // is full, the next allocation returns -1.
    for (int i = 0; i < kDescriptors; ++i) ASSERT_EQ(AllocateDescriptor(r, 1000 + i), i);
    EXPECT_EQ(AllocateDescriptor(r, 5), -1);
    // Slots 5 and 9 are both freed, but the next allocation takes 5, the lowest free one. Slot 9
    // stays empty, so it gets no close at deinit.
    ReleaseDescriptor(5);
    ReleaseDescriptor(9);
    EXPECT_EQ(AllocateDescriptor(r, 77), 5);
    int d = 5;
    // Looking up by descriptor finds the owning registration and rewrites d to the module's handle
    // stored in that slot, here 77.
    EXPECT_EQ(FindRegistration(0, nullptr, 0, &d), r);
    EXPECT_EQ(d, 77);
    d = 5;
    // A name that matches no registration gives null and leaves d as it was.
    EXPECT_EQ(FindRegistration(0, "OTHER", 0, &d), nullptr);
    EXPECT_EQ(d, 5);
    // Descriptors below 0 or above 255 find nothing.
    for (int bad : {-1, 256, 300}) {
        d = bad;
        EXPECT_EQ(FindRegistration(0, nullptr, 0, &d), nullptr);
    }

    // Releasing the registration closes each of its sockets through the module
    // and frees every slot.
    ASSERT_EQ(DeinitSocketLibrary(), 0);
    for (int i = 0; i < kDescriptors; ++i) {
        d = i;
        EXPECT_EQ(FindRegistration(0, nullptr, 0, &d), nullptr) << i;
    }
    // With RTLD_NOLOAD, dlopen only reports a library that is already loaded, so null here means
    // deinit unloaded the module.
    EXPECT_EQ(dlopen(drive.Native(module).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    std::string expected = "load\ninit pr\nzkncall 2\ndeinit\n";
    // The close lines follow in slot order, with 77 for slot 5 and nothing for the freed slot 9.
    for (int i = 0; i < kDescriptors; ++i)
        if (i != 9) expected += "close " + std::to_string(i == 5 ? 77 : 1000 + i) + "\n";
    EXPECT_EQ(kvetest::read_file(log), expected);
}
