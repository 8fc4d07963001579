// The keyword table, values, defaults and the keyword list text.
#include <cstdlib>
#include <ctime>

#include "package/format/keyw.h"
#include "package_fixture.h"

using namespace pkgtest;
using kvetest::lines_of;

namespace {


// Local time is UTC for the time keywords' texts.
struct UtcZone {
    // Setting TZ and then calling tzset makes the library's local-time conversions use UTC.
    // Without it, the epoch numbers expected for the time keywords would shift with the host's
    // zone.
    kvetest::ScopedEnv tz{"TZ", "UTC"};
    UtcZone() { tzset(); }
    ~UtcZone() { tzset(); }
};

}  // namespace

TEST(Keyw, TableByIndex) {
    // The table holds 271 keywords, indices 0 to 270, and each spot below is one of them.
    ASSERT_EQ(keyw_table.size(), 271u);
    struct Spot {
        int index;
        const char* name;
        int type;
    } spots[] = {
        {0, "postproc", KEYW_TEXT},
        {4, "modifiers", KEYW_LONG},
        {6, "default_mtime", KEYW_TIME},
        {8, "stop_on_error", KEYW_BOOLEAN},
        {30, "unix_default_file_uid", KEYW_UID},
        {34, "default_file_mode", KEYW_MODE},
        {42, "src_after_as_uid", KEYW_UID},
        {43, "unix_before_prog_path", KEYW_PATH},
        {64, "nw_trustee_rights", KEYW_TRUSTEES},
        {67, "nw_login_prog_path", KEYW_TEXT},
        {94, "dos_after_option", KEYW_REBOOT},
        {106, "win_optional_dist_timeout", KEYW_INTEGER},
        {116, "win_after_option", KEYW_REBOOT_RESTART},
        {126, "win_commit_option", KEYW_REBOOT_RESTART},
        {127, "install_progs", KEYW_BOOLEAN},
        {128, "nt_platform_prefix", KEYW_TEXT},
        {130, "prog_env", KEYW_TEXT},
        {131, "nt_before_prog_path", KEYW_PATH},
        {135, "nt_before_skip_non_zero", KEYW_BOOLEAN},
        {140, "nt_after_option", KEYW_REBOOT_RESTART},
        {160, "os2_after_option", KEYW_REBOOT},
        {170, "os2_commit_option", KEYW_REBOOT},
        {171, "unix_after_removal_prog_path", KEYW_PATH},
        {186, "nw_broadcast_message", KEYW_TEXT},
        {220, "nt_on_error_prog_path", KEYW_PATH},
        {235, "win95_platform_prefix", KEYW_TEXT},
        {237, "win95_optional_dist_timeout", KEYW_INTEGER},
        {267, "win95_on_error_option", KEYW_REBOOT_RESTART},
        {268, "log_file_uid", KEYW_UID},
        {269, "log_file_gid", KEYW_GID},
        {270, "log_file_mode", KEYW_MODE},
    };
    // Each spot checks four things together: the name at that index, that the entry's field number
    // equals its own index, its type, and that looking the name up gives the index back.
    for (const auto& s : spots) {
        const keyw_entry& e = keyw_table[std::size_t(s.index)];
        EXPECT_STREQ(e.name, s.name) << s.index;
        EXPECT_EQ(e.field, s.index);
        EXPECT_EQ(e.type, s.type) << s.name;
        EXPECT_EQ(keyw_lookup(s.name), s.index);
    }
    // Types are used as array indices here, so this sizing assumes every type value is below 14.
    // The six counts checked add up to 260, leaving 11 entries of other types.
    int per_type[14] = {};
    for (const auto& e : keyw_table) ++per_type[e.type];
    EXPECT_EQ(per_type[KEYW_BOOLEAN], 115);
    EXPECT_EQ(per_type[KEYW_PATH], 80);
    EXPECT_EQ(per_type[KEYW_TEXT], 29);
    EXPECT_EQ(per_type[KEYW_REBOOT_RESTART], 15);
    EXPECT_EQ(per_type[KEYW_UID], 11);
    EXPECT_EQ(per_type[KEYW_REBOOT], 10);
    EXPECT_EQ(keyw_lookup("Stop_On_Error"), -1);  // exact, case-sensitive
}

TEST(Keyw, DefaultsAndTheListOfAFreshConfiguration) {
    fp_config c;
    // This text is set before the defaults so the next lines can show that keyw_defaults clears it
    // back to null.
    keyw_set(&c, "postproc", "x");
    EXPECT_EQ(keyw_defaults(&c), 0);
    EXPECT_FALSE(c.text[KW_postproc]);
    EXPECT_EQ(c.value[KW_stop_on_error], 1);
    EXPECT_EQ(c.value[KW_create_dirs], 1);
    EXPECT_EQ(c.value[KW_post_notice], 1);
    EXPECT_EQ(c.value[KW_follow_links], 1);
    // The two timeout keywords share a type but not a default: 120 for one and 0 for the other.
    EXPECT_EQ(c.value[KW_win_optional_dist_timeout], 120);
    EXPECT_EQ(c.value[KW_win95_optional_dist_timeout], 0);
    // A default of -1 marks a number as unset; it is printed as an empty value
    // ("default_dir_mode=").
    EXPECT_EQ(c.value[KW_default_dir_mode], -1);
    EXPECT_EQ(c.value[KW_default_mtime], -1);
    EXPECT_EQ(c.value[KW_log_file_gid], -1);
    EXPECT_EQ(c.value[KW_rm_extraneous], 0);
    EXPECT_EQ(c.version, "#*QXK-v2.02");

    std::string text;
    ASSERT_EQ(prt_keywlist(&c, &text), 0);
    std::vector<std::string> lines = lines_of(text);
    // There are 272 lines: one version line, then one line per keyword for all 271 entries.
    ASSERT_EQ(lines.size(), 272u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines[0], "#*QXK-v2.02\tQvarno Rurozudo (version v2.02)");
    EXPECT_EQ(lines[1], "postproc=");
    EXPECT_EQ(lines[1 + KW_stop_on_error], "stop_on_error=y");
    EXPECT_EQ(lines[1 + KW_default_dir_mode], "default_dir_mode=");
    EXPECT_EQ(lines[1 + KW_rm_extraneous], "rm_extraneous=n");
    EXPECT_EQ(lines[1 + KW_win_optional_dist_timeout], "win_optional_dist_timeout=120");
    EXPECT_EQ(lines[1 + KW_nt_after_option], "nt_after_option=");
    EXPECT_EQ(lines[271], "log_file_mode=");
}

// The version string decides how many keywords are listed and what the first line says. A known
// version is echoed; v2.07 and the bare "2" fall back to v2.02 with the full list; v3.01 and junk
// are refused.
TEST(Keyw, ListLengthFollowsTheVersion) {
    struct Case {
        std::optional<std::string> version;
        int lines;  // -1: refused
        const char* first;
    } cases[] = {
        {"#*QXK-v2.01", 172, "#*QXK-v2.01\tQvarno Rurozudo (version v2.01)"},
        {"#*QXK-v2.2", 272, "#*QXK-v2.2\tQvarno Rurozudo (version v2.2)"},
        {"#*QXK-v2.07", 272, "#*QXK-v2.02\tQvarno Rurozudo (version v2.02)"},
        {"#*QXK-2", 272, "#*QXK-v2.02\tQvarno Rurozudo (version v2.02)"},
        {"#*QXK-v3.01", -1, ""},
        {"#*QXK-junk", -1, ""},
        {std::nullopt, 128, "#*QXK-2\tQvarno Rurozudo (version 2)"},
        {"v2.02", 128, "#*QXK-2\tQvarno Rurozudo (version 2)"},
    };
    for (const auto& c : cases) {
        fp_config cfg;
        keyw_defaults(&cfg);
        cfg.version = c.version;
        // The buffer starts non-empty so the refused cases can show that prt_keywlist empties it
        // rather than leaving old text.
        std::string text = "left over";
        int rc = prt_keywlist(&cfg, &text);
        if (c.lines < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(text, "");
            continue;
        }
        ASSERT_EQ(rc, 0);
        auto lines = lines_of(text);
        EXPECT_EQ(int(lines.size()), c.lines) << c.first;
        EXPECT_EQ(lines[0], c.first);
        EXPECT_EQ(lines.back().substr(0, lines.back().find('=')), keyw_table[std::size_t(c.lines - 2)].name);
    }
    fp_config freed;
    keyw_defaults(&freed);
    keyw_set(&freed, "default_dest", "/opt");
    // keyw_free drops the version and the texts. The freed config then lists like one with no
    // version: 127 keywords plus the header.
    keyw_free(&freed);
    EXPECT_FALSE(freed.version);
    EXPECT_FALSE(freed.text[KW_default_dest]);
    std::string text;
    ASSERT_EQ(prt_keywlist(&freed, &text), 0);
    EXPECT_EQ(lines_of(text).size(), 128u);
}

// Each case starts from fresh defaults. A refused value must leave the field as the defaults had
// it: 1 for stop_on_error, -1 for modes and times, 0 for the others shown.
TEST(Keyw, SetByType) {
    UtcZone utc;
    struct Case {
        const char* name;
        const char* value;
        int rc;
        int32_t stored;  // the number the field holds afterwards
        const char* text;  // keyw_value_text afterwards
    } cases[] = {
        {"stop_on_error", "", 0, 1, "y"},
        {"stop_on_error", "maybe", -1, 1, "y"},
        {"stop_on_error", "no", 0, 0, "n"},
        {"stop_on_error", "TRUE", 0, 1, "y"},
        {"stop_on_error", "True", -1, 1, "y"},
        {"default_dir_mode", "0755", 0, 493, "0755"},
        {"default_dir_mode", "000000755", 0, 493, "0755"},
        {"default_dir_mode", "0", 0, 0, "00"},
        {"default_dir_mode", "17777", -1, -1, ""},
        {"default_dir_mode", "0758", -1, -1, ""},
        {"default_dir_mode", "0x1ff", -1, -1, ""},
        {"nt_after_option", "b", 0, 1, "Reboot"},
        {"nt_after_option", "R", 0, 2, "Restart"},
        {"nt_after_option", "later", -1, 0, ""},
        {"dos_after_option", "restart", -1, 0, ""},
        {"dos_after_option", "BOOT", 0, 1, "Reboot"},
        {"modifiers", "16777216", 0, 16777216, "16777216"},
        {"modifiers", "0x1000000", -1, 0, "0"},
        {"modifiers", "12abc", -1, 0, "0"},
        {"modifiers", "99999999999", -1, 0, "0"},
        {"unix_default_file_uid", "-1", 0, -1, ""},
        {"log_file_gid", "42", 0, 42, "42"},
        {"win95_optional_dist_timeout", "+30", 0, 30, "30"},
        {"default_mtime", "0102030405", 0, 1104635040, "0102030405"},  // 2 Jan 2005 03:04
        {"default_mtime", "1231235999", 0, 946684740, "1231235999"},   // 31 Dec 1999 23:59
        {"default_mtime", "12312359", -1, -1, ""},
        {"default_mtime", "01020304a5", -1, -1, ""},
        {"no_such_keyword", "1", -1, 0, nullptr},
    };
    for (const auto& c : cases) {
        fp_config cfg;
        keyw_defaults(&cfg);
        EXPECT_EQ(keyw_set(&cfg, c.name, c.value), c.rc) << c.name << "=" << c.value;
        int i = keyw_lookup(c.name);
        // An unknown name makes keyw_lookup return -1 and keyw_get return null, so there is no
        // field to check.
        if (i < 0) {
            EXPECT_FALSE(keyw_get(&cfg, c.name));
            continue;
        }
        EXPECT_EQ(cfg.value[std::size_t(i)], c.stored) << c.name << "=" << c.value;
        EXPECT_EQ(keyw_get(&cfg, c.name), c.text) << c.name << "=" << c.value;
    }
    fp_config cfg;
    keyw_defaults(&cfg);
    // A null value is refused even for a boolean, although an empty string is accepted.
    EXPECT_EQ(keyw_set(&cfg, "stop_on_error", nullptr), -1);
    EXPECT_EQ(keyw_set(&cfg, "default_dest", "C:\\Program Files\\x"), 0);
    // Text holding a backslash or space comes back quoted, with each backslash doubled.
    EXPECT_EQ(keyw_get(&cfg, "default_dest"), "\"C:\\\\Program Files\\\\x\"");
    // Setting a text keyword to the empty string returns 0 and keeps the text it held before.
    EXPECT_EQ(keyw_set(&cfg, "default_dest", ""), 0);
    EXPECT_EQ(cfg.text[KW_default_dest], "C:\\Program Files\\x");
}

TEST(Keyw, TrusteeLists) {
    struct Case {
        const char* value;
        int rc;
    } cases[] = {
        {"ADMIN/CORP/RWCEAFMS", 0},
        {"a/b/RW,c/d/-", 0},
        {"a//b/RW,,c/d/S", 0},
        {"a/b//RW", -1},  // the rights part runs from the second '/' to the next ','
        {"a/b/RWX", -1},
        {"a/b", -1},
        {"a/b/RW,c", -1},
    };
    // The value is a comma-separated list of name/name/rights items; empty items between commas
    // are accepted. An item with too few slashes, or rights outside RWCEAFMS and '-', is refused.
    for (const auto& c : cases) {
        fp_config cfg;
        keyw_defaults(&cfg);
        EXPECT_EQ(keyw_set(&cfg, "nw_trustee_rights", c.value), c.rc) << c.value;
    }
    // Rights letters are checked as uppercase only; the lowercase "rw" fails.
    EXPECT_EQ(keyw_rights_ok("RWCEAFMS-"), 0);
    EXPECT_EQ(keyw_rights_ok("rw"), -1);
    // keyw_word_index gives the word's position in the list, or -1 if it is absent. Matching is on
    // the whole word, so "Boots" does not match.
    EXPECT_EQ(keyw_word_index("boot", keyw_reboot_words), 3);
    EXPECT_EQ(keyw_word_index("Boots", keyw_reboot_words), -1);
}

TEST(Keyw, TimesAfter2000ReadBack) {
    UtcZone utc;
    // Each text must parse and then format back to the same ten digits. This covers the years 1970
    // and 2037, and 29 February.
    for (const char* text : {"0101000070", "0229120000", "1231235937", "0615083037"}) {
        int32_t t = 0;
        ASSERT_TRUE(keyw_parse_time(text, &t)) << text;
        EXPECT_EQ(keyw_format_time(t), text);
    }
    int32_t t = 0;
    ASSERT_TRUE(keyw_parse_time("0101000000", &t));
    // The date 0101000000 is 1 January 2000 00:00 UTC, which is 946684800 seconds.
    EXPECT_EQ(t, 946684800);  // 1 Jan 2000
    EXPECT_FALSE(keyw_parse_time("0101000050", &t));  // 2050 does not fit the 32-bit field
}
