// The lock every read-change-write of a file holds: taken once the holder
// lets go, taken on the file the name stands for once a writer replaced it,
// and given up after the wait with a clear error; and a profile set that
// never writes without it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "held_lock.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/profile.h"
#include "test_env.h"

using kvetest::HeldLock;
using kvetest::read_file;
using kvetest::TempDrive;
using kvetest::write_file;
using namespace std::chrono_literals;

TEST(FileLock, WaitsForTheHolderAndLocksTheFileTheNameNowStandsFor) {
    TempDrive c;
    write_file(c.native("f.txt"), "old");
    {
        HeldLock held(c.native("f.txt"));
        plat::FileLock lock;
        std::thread waiter([&] { lock = plat::FileLock("C:\\f.txt", 30s); });
        ASSERT_TRUE(held.wait_opened());
        held.release();
        waiter.join();
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(lock.read_all(), "old");
    }
    {
        // The holder replaces the file before it lets go (as every writer
        // does): the waiter locks and reads the new one, never the old.
        HeldLock held(c.native("f.txt"));
        plat::FileLock lock;
        std::thread waiter([&] { lock = plat::FileLock("C:\\f.txt", 30s); });
        ASSERT_TRUE(held.wait_opened());
        write_file(c.native("f.new"), "new");
        ASSERT_EQ(std::rename(c.native("f.new").c_str(), c.native("f.txt").c_str()), 0);
        held.release();
        waiter.join();
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(lock.read_all(), "new");
    }
}

TEST(FileLock, GivesUpAfterItsWait) {
    TempDrive c;
    write_file(c.native("f.txt"), "x");
    HeldLock held(c.native("f.txt"));
    plat::FileLock lock("C:\\f.txt", 200ms);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.timed_out());
    EXPECT_EQ(plat::last_error(), plat::ERR_LOCK_VIOLATION);

    // No file: nothing to lock, and no time-out either.
    plat::FileLock none("C:\\missing.txt", 200ms);
    EXPECT_FALSE(none.held());
    EXPECT_FALSE(none.timed_out());
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
}

TEST(FileLock, AProfileSetWaitsAtMostTheAgentsBoundAndThenWritesNothing) {
    TempDrive c;
    const std::string text = "[Net]\nName=old\n";
    write_file(c.native("zkn.ini"), text);
    HeldLock held(c.native("zkn.ini"));
    EXPECT_FALSE(plat::write_private_profile_string("Net", "Name", "new", "C:\\zkn.ini"));
    EXPECT_EQ(plat::last_error(), plat::ERR_LOCK_VIOLATION);
    EXPECT_EQ(read_file(c.native("zkn.ini")), text);
    held.release();
    EXPECT_TRUE(plat::write_private_profile_string("Net", "Name", "new", "C:\\zkn.ini"));
    EXPECT_EQ(read_file(c.native("zkn.ini")), "[Net]\nName=new\n");
}

// Two programs that each make a file not yet there, at once: the second
// never replaces the first's, but sets its key in it.
TEST(FileLock, ProfileSetsThatEachMakeTheFileKeepBothKeys) {
    TempDrive c;
    for (int round = 0; round < 20; ++round) {
        std::remove(c.native("new.ini").c_str());
        std::thread a([] { EXPECT_TRUE(plat::write_private_profile_string("S", "a", "1", "C:\\new.ini")); });
        std::thread b([] { EXPECT_TRUE(plat::write_private_profile_string("S", "b", "2", "C:\\new.ini")); });
        a.join();
        b.join();
        const std::string text = read_file(c.native("new.ini"));
        EXPECT_NE(text.find("a=1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("b=2\n"), std::string::npos) << text;
    }
}
