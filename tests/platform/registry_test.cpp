/*
 * Checks a registry emulation kept in a database file that each call finds through the
 * KVE_REGISTRY variable. The fixture points every test at a new, empty store, so no test sees
 * another's keys. The tests cover typed values, case-insensitive names that keep their spelling,
 * enumeration order and key info, and Win32-style error codes. They also cover forked processes
 * writing to one store at once, the seeding of a new store, nested write transactions, and read
 * snapshots. The last test checks the file modes of a newly made store.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "test_env.h"

using namespace plat;
using namespace kvetest;

namespace {

// Each test gets its own store file in a fresh temporary folder, named through KVE_REGISTRY for as
// long as env lives.
struct RegFixture : ::testing::Test {
    std::unique_ptr<ScopedEnv> env;
    std::string store;
    void SetUp() override {
        store = make_temp_dir("reg") + "/r.db";
        env = std::make_unique<ScopedEnv>("KVE_REGISTRY", store.c_str());
    }
    // EXPECT rather than ASSERT, since ASSERT cannot return a value; k starts at 0, so a failed
    // create hands back handle 0 and the failure message names the path.
    reg_key create(std::string_view path, reg_key root = HKEY_LOCAL_MACHINE) {
        reg_key k = 0;
        EXPECT_EQ(reg_create_key(root, path, k), 0u) << path;
        return k;
    }
};

}  // namespace

TEST_F(RegFixture, TypedValuesRoundTrip) {
    reg_key k = create("SOFTWARE\\Test");
    std::vector<std::string> multi = {"one", "two"};
    // One value per type with its wire bytes, including empty data under REG_NONE and the empty
    // name, which is the key's default value.
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"sz", REG_SZ, reg_sz_bytes("hello")},
        {"expand", REG_EXPAND_SZ, reg_sz_bytes("%PATH%;x")},
        {"bin", REG_BINARY, {0, 1, 2, 0xff, 0}},
        {"dword", REG_DWORD, reg_dword_bytes(0x12345678)},
        {"be", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
        {"multi", REG_MULTI_SZ, reg_multi_sz_bytes(multi)},
        {"none", REG_NONE, {}},
        {"", REG_SZ, reg_sz_bytes("default value")},
    };
    // Every value is set before any is read, so the loop also proves that eight values live side
    // by side under one key.
    for (const auto& c : cases) ASSERT_EQ(reg_set_value(k, c.name, c.type, c.data), 0u) << c.name;
    for (const auto& c : cases) {
        // The type is preset to a value no case uses, so the check proves the query wrote it.
        uint32_t type = 99;
        std::vector<uint8_t> data;
        ASSERT_EQ(reg_query_value(k, c.name, type, data), 0u) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // REG_DWORD is stored little-endian, so 0x12345678 becomes 78 56 34 12; the big-endian case
    // above is given its bytes directly.
    EXPECT_EQ(reg_dword_bytes(0x12345678), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    // Each string ends with its own NUL and the list ends with one more: "one\0two\0\0" is 9
    // bytes.
    EXPECT_EQ(reg_multi_sz_bytes(multi), (std::vector<uint8_t>{'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0}));

    // The buffer form: size query, too small (234), exact.
    uint32_t type = 0, size = 0;
    // A null buffer asks only for the size: "hello" plus its terminator is 6.
    EXPECT_EQ(reg_query_value(k, "sz", &type, nullptr, &size), 0u);
    EXPECT_EQ(size, 6u);
    char buf[6];
    // With room for only 3 bytes, the call fails with ERR_MORE_DATA and writes the needed 6 into
    // size, so the retry with that size succeeds.
    size = 3;
    EXPECT_EQ(reg_query_value(k, "sz", &type, buf, &size), ERR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(reg_query_value(k, "sz", &type, buf, &size), 0u);
    EXPECT_STREQ(buf, "hello");
    reg_close_key(k);
}

TEST_F(RegFixture, NamesIgnoreCaseAndKeepTheirCase) {
    reg_key k = create("Software\\MixedCase\\Inner");
    ASSERT_EQ(reg_set_value(k, "Value", REG_SZ, reg_sz_bytes("a")), 0u);
    // The name differs only in case, so this overwrites "Value" instead of adding a second value.
    ASSERT_EQ(reg_set_value(k, "VALUE", REG_SZ, reg_sz_bytes("b")), 0u);  // the same value
    reg_key k2;
    // Both a path in another case and a trailing backslash still reach the key.
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixedcase\\INNER\\", k2), 0u);
    uint32_t type;
    std::vector<uint8_t> data;
    ASSERT_EQ(reg_query_value(k2, "value", type, data), 0u);
    EXPECT_EQ(reg_sz_text(data), "b");
    std::string name;
    // Null type and data pointers ask for the name alone; it keeps the spelling of the first set,
    // "Value", not "VALUE".
    ASSERT_EQ(reg_enum_value(k2, 0, name, nullptr, nullptr), 0u);
    EXPECT_EQ(name, "Value");
    EXPECT_EQ(reg_enum_value(k2, 1, name, nullptr, nullptr), ERR_NO_MORE_ITEMS);
    reg_key parent;
    // Opening with "software" still enumerates the child under the spelling used at creation.
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "software", parent), 0u);
    ASSERT_EQ(reg_enum_key(parent, 0, name), 0u);
    EXPECT_EQ(name, "MixedCase");
    // Roots are separate trees.
    EXPECT_EQ(reg_open_key(HKEY_CURRENT_USER, "Software\\MixedCase", k2), ERR_FILE_NOT_FOUND);
}

TEST_F(RegFixture, EnumerationOrderAndKeyInfo) {
    reg_key k = create("Order");
    // Each subkey handle is closed at once; only the names matter here.
    for (const char* sub : {"beta", "Alpha", "gamma", "ALPHA2"}) reg_close_key(create(std::string("Order\\") + sub));
    for (const char* v : {"zeta", "Eta", "alpha"}) ASSERT_EQ(reg_set_value(k, v, REG_DWORD, reg_dword_bytes(1)), 0u);
    // Overwriting with another type and length keeps zeta at its first position among the values.
    ASSERT_EQ(reg_set_value(k, "zeta", REG_SZ, reg_sz_bytes("longer text")), 0u);  // keeps its place

    std::vector<std::string> keys, values;
    std::string name;
    // Both loops stop at the first nonzero code, normally ERR_NO_MORE_ITEMS.
    for (uint32_t i = 0; reg_enum_key(k, i, name) == 0; ++i) keys.push_back(name);
    for (uint32_t i = 0; reg_enum_value(k, i, name, nullptr, nullptr) == 0; ++i) values.push_back(name);
    // Subkeys come back sorted without regard to case, while values keep the order in which they
    // were first set.
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}));
    EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Eta", "alpha"}));

    RegKeyInfo info;
    ASSERT_EQ(reg_query_info_key(k, info), 0u);
    EXPECT_EQ(info.subkeys, 4u);
    // The longest subkey name, "ALPHA2", has 6 characters; the longest value name, "alpha", has 5.
    EXPECT_EQ(info.max_subkey_len, 6u);
    EXPECT_EQ(info.values, 3u);
    EXPECT_EQ(info.max_value_name_len, 5u);
    // The longest data is "longer text": 11 characters plus its NUL gives 12 bytes.
    EXPECT_EQ(info.max_value_len, 12u);
}

TEST_F(RegFixture, MissingThingsGiveWin32Codes) {
    reg_key k = create("A\\B");
    reg_key out;
    uint32_t type;
    std::vector<uint8_t> data;
    EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "A\\Nope", out), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_query_value(k, "nope", type, data), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_delete_value(k, "nope"), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "A\\Nope"), ERR_FILE_NOT_FOUND);
    // A handle that no open or create returned gives ERR_INVALID_HANDLE, not a not-found code.
    EXPECT_EQ(reg_query_value(0x1234, "x", type, data), ERR_INVALID_HANDLE);
    std::string name;
    // B has no subkeys, so even index 0 is past the end.
    EXPECT_EQ(reg_enum_key(k, 0, name), ERR_NO_MORE_ITEMS);

    // A key with a subkey cannot be deleted; deletion does not recurse.
    EXPECT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "A"), ERR_ACCESS_DENIED);  // has a subkey
    ASSERT_EQ(reg_set_value(k, "v", REG_SZ, reg_sz_bytes("x")), 0u);
    // Values do not block deletion, and the path is matched without regard to case.
    ASSERT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "a\\b"), 0u);
    // The handle opened before the delete reports ERR_KEY_DELETED rather than ERR_FILE_NOT_FOUND.
    EXPECT_EQ(reg_query_value(k, "v", type, data), ERR_KEY_DELETED);  // the open handle sees it gone
    EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "A\\B", out), ERR_FILE_NOT_FOUND);
    ASSERT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "A"), 0u);

    bool created = false;
    // The optional flag tells whether the key was made; the second call, in another case, finds
    // the same key.
    ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, "A\\B", out, &created), 0u);
    EXPECT_TRUE(created);
    ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, "a\\b", out, &created), 0u);
    EXPECT_FALSE(created);
}

// Two forked children each set 150 values in their own subkey; a value missing afterwards would
// show a write lost to the other process.
TEST_F(RegFixture, TwoProcessesWritingAtOnceLoseNothing) {
    reg_close_key(create("Shared"));
    constexpr int kPerChild = 150;
    std::vector<pid_t> kids;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kPerChild; ++i) {
                reg_key k;
                std::string sub = "Shared\\child" + std::to_string(c);
                // Each round creates the existing key again, so creation and writing race with the
                // other child.
                if (reg_create_key(HKEY_LOCAL_MACHINE, sub, k) != 0) ++bad;
                std::string v = "v" + std::to_string(i);
                if (reg_set_value(k, v, REG_DWORD, reg_dword_bytes(uint32_t(i))) != 0) ++bad;
                reg_close_key(k);
            }
            // _exit leaves the child without running the parent's test-framework teardown; the
            // exit code reports whether any call failed.
            _exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c) {
        reg_key k;
        ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "Shared\\child" + std::to_string(c), k), 0u);
        RegKeyInfo info;
        ASSERT_EQ(reg_query_info_key(k, info), 0u);
        // Every value the child set must be there.
        EXPECT_EQ(info.values, uint32_t(kPerChild));
    }
}

TEST_F(RegFixture, ProcessesOpeningANewStoreTogetherAllGetIt) {
    // Package scripts may start several tools at once on a machine whose
    // store does not exist yet: every one of them must get the store.
    for (int round = 0; round < 5; ++round) {
        // Each round uses a store path that does not yet exist, set before forking so all 12
        // children inherit it and race to create the store.
        std::string fresh = make_temp_dir("regnew") + "/r.db";
        ScopedEnv use("KVE_REGISTRY", fresh.c_str());
        std::vector<pid_t> kids;
        for (int c = 0; c < 12; ++c) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                reg_key k;
                _exit(reg_create_key(HKEY_LOCAL_MACHINE, "New\\k" + std::to_string(c), k) == 0 ? 0 : 1);
            }
            kids.push_back(pid);
        }
        int failed = 0;
        for (pid_t pid : kids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        EXPECT_EQ(failed, 0) << "round " << round;
    }
}

TEST_F(RegFixture, HandleOfADeletedKeyNeverReachesAKeyMadeAfterIt) {
    // Another process deletes the key behind our handle and makes a new one:
    // the handle must report the key gone, not write into the newcomer.
    reg_key gone = create("Reuse\\Old");
    // The delete comes while gone is still open; the new key is made afterwards under the same
    // parent.
    ASSERT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "Reuse\\Old"), 0u);
    reg_key fresh = create("Reuse\\New");
    // The stale handle must fail rather than write into Reuse\New; the zero value count on the new
    // key confirms it.
    EXPECT_EQ(reg_set_value(gone, "v", REG_DWORD, reg_dword_bytes(7)), ERR_KEY_DELETED);
    RegKeyInfo info;
    ASSERT_EQ(reg_query_info_key(fresh, info), 0u);
    EXPECT_EQ(info.values, 0u);
}

TEST_F(RegFixture, AFreshStoreHoldsWhatTheToolsRelyOn) {
    reg_key k;
    uint32_t type;
    std::vector<uint8_t> data;
    // A new store is seeded with these keys and values before the first call sees it.
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", k), 0u);
    ASSERT_EQ(reg_query_value(k, "Current", type, data), 0u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, reg_dword_bytes(1));
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "system\\controlset001\\control\\session manager\\environment", k), 0u);
    ASSERT_EQ(reg_query_value(k, "path", type, data), 0u);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(data, reg_sz_bytes("%SystemRoot%\\system32;%SystemRoot%"));
    std::string name;
    // HKEY_USERS has .DEFAULT as its first subkey.
    ASSERT_EQ(reg_enum_key(HKEY_USERS, 0, name), 0u);
    EXPECT_EQ(name, ".DEFAULT");

    // Only a new store is seeded: what a user removed stays removed.
    ASSERT_EQ(reg_delete_value(k, "Path"), 0u);
    {
        // While this scope lasts, calls go to a second new store, which gets its own seed.
        ScopedEnv other("KVE_REGISTRY", (make_temp_dir("reg") + "/other.db").c_str());
        EXPECT_EQ(reg_open_key(HKEY_USERS, ".default", k), 0u);  // another store, seeded too
    }
    // Back in the first store, the deleted value is still gone, so an existing store is not seeded
    // again.
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "system\\controlset001\\control\\session manager\\environment", k), 0u);
    EXPECT_EQ(reg_query_value(k, "path", type, data), ERR_FILE_NOT_FOUND);
}

TEST_F(RegFixture, AStoreThatCannotBeOpenedDeniesAccess) {
    // The variable names a folder, so the store cannot be opened; both plain calls and a
    // transaction report ERR_ACCESS_DENIED.
    ScopedEnv folder("KVE_REGISTRY", make_temp_dir("regdir").c_str());
    reg_key k;
    EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE", k), ERR_ACCESS_DENIED);
    RegWriteTransaction t;
    EXPECT_EQ(t.status(), ERR_ACCESS_DENIED);
}

TEST_F(RegFixture, AWriteTransactionJoinsTheCallsInsideIt) {
    reg_key k = create("Txn");
    {
        RegWriteTransaction t;
        ASSERT_EQ(t.status(), 0u);
        ASSERT_EQ(reg_set_value(k, "a", REG_DWORD, reg_dword_bytes(1)), 0u);
        reg_key sub;
        ASSERT_EQ(reg_create_key(k, "Sub", sub), 0u);
        // A failing call inside undoes only its own part.
        EXPECT_EQ(reg_set_value(0x1234, "x", REG_DWORD, reg_dword_bytes(1)), ERR_INVALID_HANDLE);
        uint32_t type;
        std::vector<uint8_t> data;
        EXPECT_EQ(reg_query_value(k, "a", type, data), 0u);
    }  // not committed: everything goes
    // The transaction ended without commit, so both the value and the subkey made inside it are
    // gone.
    RegKeyInfo info;
    ASSERT_EQ(reg_query_info_key(k, info), 0u);
    EXPECT_EQ(info.values, 0u);
    EXPECT_EQ(info.subkeys, 0u);
    {
        RegWriteTransaction t;
        ASSERT_EQ(reg_set_value(k, "a", REG_DWORD, reg_dword_bytes(2)), 0u);
        {
            // The inner transaction ends without commit, so only "b" is dropped; the outer commit
            // keeps "a", leaving one value.
            RegWriteTransaction inner;  // a part of the outer one, undone alone
            ASSERT_EQ(inner.status(), 0u);
            ASSERT_EQ(reg_set_value(k, "b", REG_DWORD, reg_dword_bytes(3)), 0u);
        }
        ASSERT_EQ(t.commit(), 0u);
    }
    ASSERT_EQ(reg_query_info_key(k, info), 0u);
    EXPECT_EQ(info.values, 1u);
}

TEST_F(RegFixture, EnumerationFollowsOnAndStillAnswersAnyIndex) {
    reg_key k = create("Many");
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // Values are set from v39 down to v0, so their order of setting differs from their sorted
        // order; names records that order.
        std::string n = "v" + std::to_string(39 - i);
        names.push_back(n);
        ASSERT_EQ(reg_set_value(k, n, REG_DWORD, reg_dword_bytes(uint32_t(i))), 0u);
        reg_key sub;
        ASSERT_EQ(reg_create_key(k, "k" + std::to_string(100 + i), sub), 0u);
        reg_close_key(sub);
    }
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 40; ++i) {
        // The values come back in the order they were set, and the keys k100 to k139 in name
        // order.
        ASSERT_EQ(reg_enum_value(k, i, name, &type, &data), 0u);
        EXPECT_EQ(name, names[i]);
        EXPECT_EQ(data, reg_dword_bytes(i));
        ASSERT_EQ(reg_enum_key(k, i, name), 0u);
        EXPECT_EQ(name, "k" + std::to_string(100 + i));
    }
    EXPECT_EQ(reg_enum_value(k, 40, name, nullptr, nullptr), ERR_NO_MORE_ITEMS);
    EXPECT_EQ(reg_enum_key(k, 40, name), ERR_NO_MORE_ITEMS);
    // Out of order, backwards, and after a value before the cursor went.
    ASSERT_EQ(reg_enum_value(k, 7, name, nullptr, nullptr), 0u);
    EXPECT_EQ(name, names[7]);
    ASSERT_EQ(reg_enum_value(k, 3, name, nullptr, nullptr), 0u);
    EXPECT_EQ(name, names[3]);
    ASSERT_EQ(reg_delete_value(k, names[1]), 0u);
    ASSERT_EQ(reg_enum_value(k, 4, name, nullptr, nullptr), 0u);
    EXPECT_EQ(name, names[4]);
    ASSERT_EQ(reg_enum_key(k, 38, name), 0u);
    // Going back to a lower index after a high one still answers correctly.
    ASSERT_EQ(reg_enum_key(k, 2, name), 0u);
    EXPECT_EQ(name, "k102");
}

TEST_F(RegFixture, AReadTransactionSeesOneStateOfTheStore) {
    reg_key k = create("Snap");
    ASSERT_EQ(reg_set_value(k, "a", REG_DWORD, reg_dword_bytes(1)), 0u);
    // Another process writes while the snapshot is open; it is started first
    // and told when to write, so that it never holds a copy of our locks.
    int go[2], done[2];
    // The go pipe tells the child when to write; the done pipe tells the parent the write is over.
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        reg_key other;
        bool ok = read(go[0], &c, 1) == 1 && reg_open_key(HKEY_LOCAL_MACHINE, "Snap", other) == 0 &&
                  reg_set_value(other, "b", REG_DWORD, reg_dword_bytes(2)) == 0;
        // The child signals done even when its steps failed, so the parent's read never waits
        // forever.
        ok = write(done[1], "x", 1) == 1 && ok;
        _exit(ok ? 0 : 1);
    }
    RegKeyInfo info;
    {
        // Everything read inside this scope comes from one state of the store.
        RegReadTransaction snapshot;
        ASSERT_EQ(reg_query_info_key(k, info), 0u);
        EXPECT_EQ(info.values, 1u);
        char c;
        ASSERT_EQ(write(go[1], "x", 1), 1);
        ASSERT_EQ(read(done[0], &c, 1), 1);
        ASSERT_EQ(reg_query_info_key(k, info), 0u);
        // The child's write has finished, yet the snapshot still shows one value.
        EXPECT_EQ(info.values, 1u);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(reg_query_info_key(k, info), 0u);
    // Once the snapshot ends, the child's value is visible.
    EXPECT_EQ(info.values, 2u);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

// The store holds what package scripts keep in the registry: a folder made
// for it and the database with its write-ahead log are root's alone, while a
// folder that was there keeps its mode.
TEST(RegistryStore, NewStoreIsPrivate) {
    namespace fs = std::filesystem;
    const std::string top = make_temp_dir("regmode");
    // The existing top folder is given 0755 so the test can check that making the store leaves its
    // mode alone.
    fs::permissions(top, fs::perms(0755));
    const std::string folder = top + "/var/lib/kve";
    ScopedEnv env("KVE_REGISTRY", (folder + "/registry.db").c_str());
    reg_key k = 0;
    ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mode", k), 0u);
    ASSERT_EQ(reg_set_value(k, "v", REG_DWORD, reg_dword_bytes(1)), 0u);
    // Masking with 0777 keeps only the permission bits.
    auto mode = [](const std::string& p) { return unsigned(fs::status(p).permissions()) & 0777u; };
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder + "/registry.db"), 0600u);
    // The write-ahead log exists by now, because a value was written.
    ASSERT_TRUE(fs::exists(folder + "/registry.db-wal"));
    EXPECT_EQ(mode(folder + "/registry.db-wal"), 0600u);
    EXPECT_EQ(mode(top), 0755u);
    reg_close_key(k);
}
