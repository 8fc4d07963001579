// The shipped catalogues hold a text for every message number the agent logs,
// and each text's directives fit the arguments its callers pass.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/base/msgcat.h"
#include "test_env.h"

namespace {

// Argument kinds per message: 's' text, 'd' integer, 'f' floating point.
// An empty string: the text takes no argument (or is itself an argument, as
// the texts of set 2 and the labels of set 5 are).
const std::map<int, std::string> kCallers = {
    // set 2: failures logged through message 796
    {513, ""}, {514, ""}, {515, ""}, {516, ""}, {517, ""}, {518, ""}, {519, ""}, {520, ""}, {523, ""},
    {524, ""}, {528, ""}, {529, ""}, {530, ""}, {533, ""}, {534, ""}, {535, ""}, {537, ""}, {538, ""},
    {539, ""}, {540, ""}, {541, ""}, {542, ""}, {543, ""}, {544, ""}, {545, ""}, {546, ""}, {547, ""},
    {548, ""}, {549, ""}, {550, ""}, {551, ""}, {552, ""}, {555, ""}, {556, ""}, {557, ""}, {558, ""},
    {559, ""}, {560, ""}, {561, ""}, {563, ""}, {564, ""},
    // set 3
    {768, ""}, {769, ""}, {770, ""}, {772, ""}, {773, ""}, {774, ""}, {775, "sss"}, {778, "ssd"},
    {779, "ss"}, {780, ""}, {781, ""}, {782, ""}, {783, ""}, {784, ""}, {785, ""}, {786, ""}, {787, ""},
    {788, ""}, {789, "ssssssssss"}, {790, "sss"}, {791, "d"}, {792, "d"}, {793, "ddd"}, {794, "ddd"},
    {795, "d"}, {796, "sd"}, {802, "s"}, {803, "d"}, {804, ""}, {805, "d"}, {806, "d"}, {807, "d"},
    {808, "d"}, {809, "d"}, {810, "d"}, {811, "d"}, {812, "d"}, {813, "d"}, {814, "d"}, {815, "d"},
    {816, "s"}, {817, "s"}, {818, "s"}, {819, "d"}, {820, "d"}, {822, ""}, {823, "d"}, {824, "d"},
    {825, ""}, {826, "s"}, {827, "d"}, {828, "d"}, {829, "d"}, {830, ""}, {831, "d"}, {832, "d"},
    {833, "s"}, {834, "d"}, {835, "d"}, {836, "d"}, {837, "d"}, {838, "d"}, {839, "d"}, {840, ""},
    {841, "d"}, {842, "d"}, {843, "s"}, {844, "d"}, {845, "d"}, {846, "d"}, {847, "d"}, {848, "d"},
    {849, "d"}, {850, ""}, {851, ""}, {853, "d"}, {854, ""}, {855, "d"}, {856, "s"}, {857, ""},
    {858, ""}, {860, "dd"}, {861, ""}, {862, "ss"}, {863, ""}, {864, "s"}, {865, "s"}, {866, ""},
    {867, "d"}, {868, ""}, {869, ""}, {870, ""}, {871, ""}, {872, ""}, {873, ""}, {874, ""}, {875, ""},
    {876, "d"}, {877, "sdd"}, {878, ""}, {879, "s"}, {886, ""}, {887, "s"}, {888, ""}, {889, ""},
    {890, "s"}, {891, "s"}, {892, "ssss"}, {893, "ssssssssss"}, {894, "d"}, {896, ""}, {907, "s"},
    {913, "s"}, {914, ""}, {915, "d"}, {916, "d"}, {917, "s"}, {918, "d"}, {919, "d"}, {920, "d"},
    {921, "d"}, {922, "d"}, {923, "d"}, {925, "s"},
    // set 5: operation labels
    {1280, ""}, {1281, ""}, {1282, ""}, {1283, ""}, {1287, ""}, {1288, ""}, {1292, ""}, {1294, ""},
    {1298, ""}, {1299, ""}, {1304, ""}, {1306, ""}, {1311, ""}, {1345, ""}, {1346, ""},
};

// The kinds a text's directives consume; '!' for a directive no caller can satisfy.
std::string directive_kinds(const std::string& text) {
    // Collects one letter per directive, in the order the directives appear, so the result can be
    // compared with the argument order callers use.
    std::string kinds;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // The pre-increment steps past the '%'; a following '%' is a literal percent sign and
        // takes no argument, so "100%% of %s" gives "s".
        if (++i < text.size() && text[i] == '%') continue;
        while (i < text.size() && std::string_view("-+ #0123456789.hl").find(text[i]) != std::string_view::npos) ++i;
        // A '%' with no conversion letter after its flags, width or length (for example "50%" at
        // the end of a text) gets '!', which no entry in kCallers holds.
        if (i >= text.size()) return kinds + '!';
        char c = text[i];
        // The skipped 'h' and 'l' modifiers make "%ld" count as 'd', and 'c' counts as 'd' because
        // a character travels as an int.
        if (std::string_view("diuxXoc").find(c) != std::string_view::npos) kinds += 'd';
        else if (c == 's') kinds += 's';
        else if (std::string_view("feEgG").find(c) != std::string_view::npos) kinds += 'f';
        else kinds += '!';
    }
    return kinds;
}

}  // namespace

// Every number in kCallers must have a text in the catalogue chosen for its set, and that text's
// directives must match the listed kinds exactly.
TEST(ShippedCatalogues, EveryLoggedNumberHasAFittingText) {
    kvetest::ScopedEnv drive("KVE_DRIVE_B", KVE_BIN_DIR);
    const char* names[] = {"B:\\agtmsg.cat", "B:\\remmsg.cat", "B:\\remhmsg.cat"};
    msgcat_handle cats[3];
    for (int i = 0; i < 3; ++i) {
        cats[i] = msgcat_open(names[i], 0);
        // A failed open is rejected whether it comes back as MSGCAT_NOT_OPEN or as null.
        ASSERT_NE(cats[i], MSGCAT_NOT_OPEN) << names[i];
        ASSERT_NE(cats[i], nullptr) << names[i];
    }
    for (const auto& [number, kinds] : kCallers) {
        // The set is the high byte of the number: 796 >> 8 is 3, 1280 >> 8 is 5, and 1025 >> 8 is
        // 4.
        int set = number >> 8;
        // Set 4 is read from the second catalogue and set 6 from the third; any other set,
        // including 2, 3 and 5 here, is read from the first.
        msgcat_handle h = cats[set == 4 ? 1 : set == 6 ? 2 : 0];
        const char* text = msgcat_get(h, set, number, nullptr);
        ASSERT_NE(text, nullptr) << "no text for message " << number;
        std::string t(text);
        // A text without '%' gives "", which matches every empty entry; for 796 a text such as "%s
        // ... %d" gives "sd".
        std::string got = t.find('%') == std::string::npos ? "" : directive_kinds(t);
        EXPECT_EQ(got, kinds) << "message " << number << ": \"" << t << "\"";
    }
    // No number in kCallers falls in set 4 or 6, so these two lookups are the only check that the
    // other two catalogues hold a text: 1025 in set 4 and 1537 in set 6.
    EXPECT_NE(msgcat_get(cats[1], 4, 1025, nullptr), nullptr);
    EXPECT_NE(msgcat_get(cats[2], 6, 1537, nullptr), nullptr);
    for (auto h : cats) msgcat_close(h);
}
