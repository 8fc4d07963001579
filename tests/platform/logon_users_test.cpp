// HKEY_USERS lists ".DEFAULT" and one key per logged-on user, so a reader can
// tell whether anyone is logged on.
#include <gtest/gtest.h>

#include <memory>

#include "logon_support.h"
#include "platform/logon.h"
#include "platform/registry.h"
#include "test_env.h"

using namespace plat;
using namespace kvetest;

namespace {

struct LogonUsers : ::testing::Test {
    std::string dir = make_temp_dir("logon");
    ScopedEnv reg{"KVE_REGISTRY", (dir + "/r.db").c_str()};
    ScopedEnv utmp{"KVE_UTMP", (dir + "/utmp").c_str()};

    std::vector<std::string> users_listed() {
        std::vector<std::string> names;
        std::string name;
        while (reg_enum_key(HKEY_USERS, uint32_t(names.size()), name) == 0) names.push_back(name);
        RegKeyInfo info;
        EXPECT_EQ(reg_query_info_key(HKEY_USERS, info), 0u);
        EXPECT_EQ(info.subkeys, names.size());
        return names;
    }
};

}  // namespace

TEST_F(LogonUsers, UserProcessRecordsAreListedOnceBesideStoredKeys) {
    ensure_default_user_key();
    EXPECT_TRUE(logged_on_users().empty());  // no utmp file at all
    EXPECT_EQ(users_listed(), std::vector<std::string>{".DEFAULT"});

    log_on_user("zed");
    log_on_user("alice");
    log_on_user("bob");
    log_off_user("bob");  // a dead session is nobody
    EXPECT_EQ(logged_on_users(), (std::vector<std::string>{"zed", "alice"}));
    EXPECT_EQ(users_listed(), (std::vector<std::string>{".DEFAULT", "alice", "zed"}));

    // A stored key of a logged-on user's name is listed once, as stored.
    reg_key k;
    ASSERT_EQ(reg_create_key(HKEY_USERS, "ALICE", k), 0u);
    reg_close_key(k);
    EXPECT_EQ(users_listed(), (std::vector<std::string>{".DEFAULT", "ALICE", "zed"}));

    // Listed only: the user's key cannot be opened; other keys list as before.
    EXPECT_EQ(reg_open_key(HKEY_USERS, "zed", k), ERR_FILE_NOT_FOUND);
    ASSERT_EQ(reg_open_key(HKEY_USERS, "", k), 0u);
    std::string name;
    EXPECT_EQ(reg_enum_key(k, 2, name), 0u);
    EXPECT_EQ(name, "zed");
    reg_close_key(k);
    ASSERT_EQ(reg_enum_key(HKEY_LOCAL_MACHINE, 0, name), 0u);  // a fresh store's only key there
    EXPECT_EQ(name, "SYSTEM");
    EXPECT_EQ(reg_enum_key(HKEY_LOCAL_MACHINE, 1, name), ERR_NO_MORE_ITEMS);
}

TEST_F(LogonUsers, TornOrForeignUtmpFileListsOnlyWholeRecords) {
    log_on_user("carol");
    // A torn last record is not read.
    std::string bytes = read_file(dir + "/utmp");
    write_file(dir + "/utmp", bytes + std::string(100, 'x'));
    EXPECT_EQ(logged_on_users(), std::vector<std::string>{"carol"});
    write_file(dir + "/utmp", "not a utmp file");
    EXPECT_TRUE(logged_on_users().empty());
}
