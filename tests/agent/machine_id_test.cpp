#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/base/config.h"
#include "agent/base/state.h"
#include "agent/machine/machine_id.h"
#include "platform/file.h"
#include "test_env.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// Fixed inputs, so that every identifier below can be checked exactly.
// 913257725 is Thu Dec 10 02:42:05 1998 UTC.
class MachineId : public ::testing::Test {
protected:
    void SetUp() override {
        tzset();
        mid_set_sources({[this] { return seed_; }, [] { return std::time_t(913257725); }, [this] { return hw_; }});
        cfg_.id_path = "c:\\kveid.tag";
        cfg_.cfg_path = "c:\\etc\\kveagent.cfg";
        kvetest::write_file(drive_.native("etc/kveagent.cfg"), "[AGENT]\n");
    }
    void TearDown() override {
        mid_set_sources({});
        tzset();
    }
    std::string id_file() const { return drive_.native("kveid.tag"); }
    std::string config_id() {
        std::string v;
        cfg_get_key(cfg_.cfg_path, "AGENT", "MachineID", v);
        return v;
    }

    ScopedEnv tz_{"TZ", "UTC"};
    TempDrive drive_{'C'};
    config_record cfg_;
    int32_t seed_ = 1;
    uint32_t hw_ = 0;
};

TEST_F(MachineId, GeneratesKnownIdentifiers) {
    struct {
        int32_t seed;
        uint32_t hw;
        const char* id;
    } cases[] = {
        {1, 0, "1XZP3FW5JD69PDZK948S00000566"},
        {0x12345678, 0x9ABCDEF0, "ZFYVFQPX6H0VBV5XJP61000005B8"},
        {913257725, 4098, "W24XS2JVPKMZLZC0HP4J000005AB"},
    };
    for (auto& c : cases) {
        seed_ = c.seed;
        hw_ = c.hw;
        std::string id;
        ASSERT_EQ(mid_generate(id), 0);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(mid_verify(id), 0);
        EXPECT_EQ(id.substr(0, 20).find_first_of("AEIOU"), std::string::npos) << id;  // no vowel
    }
}

TEST(MachineIdText, ChecksumAndVerify) {
    // 20 symbols summing to 1500 = 0x5DC.
    std::string twenty = std::string(19, 'K') + char(1500 - 19 * 'K');
    std::string id = twenty;
    mid_checksum(id);
    EXPECT_EQ(id, twenty + "000005DC");
    EXPECT_EQ(mid_verify(twenty + "000005DC"), 0);
    EXPECT_EQ(mid_verify(twenty + "000005dc"), -1);  // lower case counts as 0
    EXPECT_EQ(mid_verify(twenty + "000005DD"), -1);
    EXPECT_EQ(mid_verify(twenty + "000005D"), -1);  // too short
    // Lower case reading as 0 lets such a text pass when the sum agrees.
    std::string zero_sum = std::string(20, '\0');
    EXPECT_EQ(mid_verify(zero_sum + "abcdef00"), 0);

    std::string s = "0B1+9";
    mid_checksum(s);
    EXPECT_EQ(s, "0B1+900000107");
}

TEST_F(MachineId, FirstStartWritesTheFileReadOnly) {
    ASSERT_EQ(misc_machine_id(&cfg_), 0);
    const std::string expected = "1XZP3FW5JD69PDZK948S00000566\n[Thu Dec 10 02:42:05 1998]";
    EXPECT_EQ(kvetest::read_file(id_file()), expected);
    EXPECT_EQ(expected.size(), MID_FILE_LENGTH);
    struct stat st;
    ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_FALSE(std::filesystem::exists(id_file() + ".new"));
    EXPECT_EQ(config_id(), "1XZP3FW5JD69PDZK948S00000566");

    // Later starts read it back and never make a new one.
    seed_ = 2;
    kvetest::write_file(drive_.native("etc/kveagent.cfg"), "[AGENT]\nMachineID=stale\n");
    ASSERT_EQ(misc_machine_id(&cfg_), 0);
    EXPECT_EQ(kvetest::read_file(id_file()), expected);
    EXPECT_EQ(config_id(), "1XZP3FW5JD69PDZK948S00000566");

    std::string text;
    ASSERT_EQ(mid_read_file(&cfg_, text), 0);
    EXPECT_EQ(text, "1XZP3FW5JD69PDZK948S00000566 [Thu Dec 10 02:42:05 1998]");
}

// At start the copy is gathered with the start's other keys, to be written
// with them in one replacement; an identifier not established gives none.
TEST_F(MachineId, TheStartGathersItsCopyWithItsOtherKeys) {
    std::vector<cfg_key> keys{{"TCPIPAGENT", "OperatingMsgCatDir", "C:\\nls"}};
    ASSERT_EQ(misc_machine_id(&cfg_, &keys), 0);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].section, "AGENT");
    EXPECT_EQ(keys[1].name, "MachineID");
    EXPECT_EQ(keys[1].value, "1XZP3FW5JD69PDZK948S00000566");
    EXPECT_EQ(kvetest::read_file(drive_.native("etc/kveagent.cfg")), "[AGENT]\n");

    kvetest::write_file(id_file(), "1XZP3FW5JD69PDZK948T00000566\n[Thu Dec 10 02:42:05 1998]");
    keys.clear();
    EXPECT_EQ(misc_machine_id(&cfg_, &keys), -1);
    EXPECT_TRUE(keys.empty());
}

TEST_F(MachineId, DamagedFileIsRefusedAndKept) {
    const std::string good = "1XZP3FW5JD69PDZK948S00000566\n[Thu Dec 10 02:42:05 1998]";
    struct {
        const char* name;
        std::string content;
        int result;
    } cases[] = {
        {"54 characters", good.substr(0, 54), -1},
        {"bad checksum", "1XZP3FW5JD69PDZK948T00000566" + good.substr(28), -1},
        {"NUL inside", good.substr(0, 40) + '\0' + good.substr(41), -1},
        {"empty", "", -1},
        {"longer is cut at 55", good + "\r\n", 0},
        {"CR LF line end", good.substr(0, 28) + "\r\n" + good.substr(29, 25), 0},
    };
    for (auto& c : cases) {
        std::filesystem::remove(id_file());
        kvetest::write_file(id_file(), c.content);
        EXPECT_EQ(misc_machine_id(&cfg_), c.result) << c.name;
        EXPECT_EQ(kvetest::read_file(id_file()), c.content) << c.name;
    }
}

TEST_F(MachineId, UnreadableFileIsNeverReplaced) {
    const std::string content = "1XZP3FW5JD69PDZK948S00000566\n[Thu Dec 10 02:42:05 1998]";
    // A folder in the file's place cannot be read either.
    std::filesystem::create_directories(id_file());
    EXPECT_EQ(misc_machine_id(&cfg_), -1);
    EXPECT_TRUE(std::filesystem::is_directory(id_file()));
    std::filesystem::remove(id_file());

    // A file this process may not read: the agent's identity is kept whatever
    // went wrong. Root reads everything, so the check runs as another user.
    kvetest::write_file(id_file(), content);
    ASSERT_EQ(::chmod(id_file().c_str(), 0400), 0);
    if (::geteuid() == 0) {
        // The other user must reach the drive folder to be refused the file.
        ASSERT_EQ(::chmod(kvetest::scratch_dir().c_str(), 0711), 0);
        const std::string drive = drive_.root();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
            // Refused for the file's own mode, not for a folder on the way
            // (the scratch folder may lie where only root goes).
            if (::access(drive.c_str(), X_OK) != 0) ::_exit(98);
            ::_exit(misc_machine_id(&cfg_) == -1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::chmod(kvetest::scratch_dir().c_str(), 0700);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 98)
            GTEST_SKIP() << "user 65534 cannot enter " << drive << " (TMPDIR, else /tmp, holds the scratch folder)";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_EQ(misc_machine_id(&cfg_), -1);
    }
    EXPECT_EQ(kvetest::read_file(id_file()), content);
    struct stat st;
    ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST_F(MachineId, WriteFailsCleanly) {
    // The folder for the file is missing: nothing is written, -1.
    cfg_.id_path = "c:\\nowhere\\kveid.tag";
    EXPECT_EQ(misc_machine_id(&cfg_), -1);
    EXPECT_FALSE(std::filesystem::exists(drive_.native("nowhere")));

    // Rewriting replaces a read-only file whole and leaves it read-only.
    cfg_.id_path = "c:\\kveid.tag";
    ASSERT_EQ(mid_write_file(&cfg_, "1XZP3FW5JD69PDZK948S00000566"), 0);
    ASSERT_EQ(mid_write_file(&cfg_, "ZFYVFQPX6H0VBV5XJP61000005B8"), 0);
    EXPECT_EQ(kvetest::read_file(id_file()), "ZFYVFQPX6H0VBV5XJP61000005B8\n[Thu Dec 10 02:42:05 1998]");
    EXPECT_FALSE(plat::is_writable(cfg_.id_path));
}

}  // namespace
