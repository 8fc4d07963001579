// Libraries loaded by Windows name or path, exports by name and ordinal; and
// message boxes that answer at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dynlib.h"
#include "platform/error.h"
#include "platform/msgbox.h"
#include "platform/string_table.h"
#include "test_env.h"

// A ".dll" extension in any case is dropped, the name is lowered and wrapped as lib….so; a name
// that already has that form is kept.
TEST(DynLib, WindowsNamesBecomeSharedObjectNames) {
    struct { const char* in; const char* out; } cases[] = {
        {"GAUGEBAR.DLL", "libgaugebar.so"}, {"tcpxport.dll", "libtcpxport.so"},
        {"Mapper", "libmapper.so"}, {"libx.so", "libx.so"},
    };
    for (auto& c : cases) EXPECT_EQ(plat::library_file_name(c.in), c.out) << c.in;
}

TEST(DynLib, LoadsByPathFindsExportsAndReportsMissingOnes) {
    kvetest::TempDrive c('C');
    // KVE_FIXTURE_LIB names the built fixture library; its bytes are copied to C:\lib so the load
    // goes through the drive mapping.
    std::string lib = KVE_FIXTURE_LIB;
    // The path text goes through the drive mapping: put the library on C:.
    kvetest::write_file(c.native("lib/libkvefixture.so"), kvetest::read_file(lib));
    void* h = plat::load_library("C:\\lib\\libkvefixture.so");
    ASSERT_NE(h, nullptr);
    auto answer = reinterpret_cast<int (*)()>(plat::library_symbol(h, "fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // Exports are also looked up by ordinal; ordinal 3 here is a function that returns 3.
    auto third = reinterpret_cast<int (*)()>(plat::library_ordinal(h, 3));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third(), 3);
    EXPECT_EQ(plat::library_symbol(h, "missing"), nullptr);
    // A missing export returns null and sets a numeric last error, checked as a raw value.
    EXPECT_EQ(plat::last_error(), 127u);
    EXPECT_TRUE(plat::free_library(h));

    // A bare Windows name that maps to no loadable library gives a different numeric error.
    EXPECT_EQ(plat::load_library("NOSUCHLIB.DLL"), nullptr);
    EXPECT_EQ(plat::last_error(), 126u);
}

// Cases follow LoadString's buffer rules. Size 80 copies "first entry" and returns 11. Size 6
// keeps 5 characters plus the terminator. Size 1 writes only the terminator and returns 0. Size 0
// writes nothing. Ids 2 and 3 give an empty string and 0.
TEST(DynLib, StringTablesLoadAsLoadStringDoes) {
    kvetest::TempDrive c('C');
    kvetest::write_file(c.native("lib/libkvefixture.so"), kvetest::read_file(KVE_FIXTURE_LIB));
    void* h = plat::load_library("C:\\lib\\libkvefixture.so");
    ASSERT_NE(h, nullptr);
    struct { unsigned id; int size; int result; const char* text; } cases[] = {
        {1, 80, 11, "first entry"}, {1, 6, 5, "first"}, {1, 1, 0, ""}, {1, 0, 0, nullptr},
        {2, 80, 0, ""}, {3, 80, 0, ""},
    };
    for (auto& c : cases) {
        char buf[80];
        // Pre-filling with 'x' shows whether load_string wrote anything at all.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(plat::load_string(h, c.id, buf, c.size), c.result) << c.id << "/" << c.size;
        if (c.text) EXPECT_STREQ(buf, c.text);
        else EXPECT_EQ(buf[0], 'x');
    }
    char buf[8] = "x";
    // A null library handle returns 0 but still writes an empty string.
    EXPECT_EQ(plat::load_string(nullptr, 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // The library that holds an address is the one loaded.
    EXPECT_EQ(plat::library_of(plat::library_symbol(h, "fixture_answer")), h);
    EXPECT_EQ(plat::library_of(nullptr), nullptr);
    EXPECT_TRUE(plat::free_library(h));
}

// KVE_MSGBOX_ANSWER gives the answer, compared without case. An unset answer, or one the box does
// not offer, falls back to Cancel for OK/Cancel and to OK for an OK-only box. The caption and text
// always go to stderr as one line.
TEST(MsgBox, AnswersAtOnceWithTheOfferedButton) {
    struct { const char* answer; unsigned type; int expect; } cases[] = {
        {nullptr, plat::MB_OKCANCEL, plat::IDCANCEL}, {"ok", plat::MB_OKCANCEL, plat::IDOK},
        {"CANCEL", plat::MB_OKCANCEL, plat::IDCANCEL}, {"Cancel", plat::MB_OK, plat::IDOK},
        {nullptr, plat::MB_OK, plat::IDOK}, {"maybe", plat::MB_OKCANCEL, plat::IDCANCEL},
    };
    for (auto& c : cases) {
        kvetest::ScopedEnv env("KVE_MSGBOX_ANSWER", c.answer);
        testing::internal::CaptureStderr();
        EXPECT_EQ(plat::message_box("Restart now?", "Restart", c.type), c.expect);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Restart: Restart now?\n");
    }
}
