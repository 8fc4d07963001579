// Library log, MD5 text and error slot.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "comm_fixture.h"

TEST(CommLog, Md5TextOfEmptyAndShortTexts) {
    // The digest comes back as heap text released with comm_free, and it is compared as 32
    // lowercase hex characters.
    char* h = md5_hex_of_text("");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h, "d41d8cd98f00b204e9800998ecf8427e");
    comm_free(h);
    h = md5_hex_of_text("abc");
    EXPECT_STREQ(h, "900150983cd24fb0d6963f7d28e17f72");
    comm_free(h);
}

TEST(CommLog, LogOpenJoinsTheDirectoryAndStampsEveryLine) {
    std::string dir = kvetest::make_temp_dir("log");
    // stderr is saved here and restored after flushing, because the log output is read back from
    // the file and comm_log writes it through stderr.
    int saved = dup(STDERR_FILENO);
    ASSERT_EQ(comm_log_open(dir.c_str(), "comm.log"), 0);
    comm_log("connect failed: errno %d\n", 10061);
    std::string long_arg(3000, 'y');
    // Many arguments and a 3000-character string check that a long line is written whole.
    comm_log("%s %d %d %d %d %d %d %d %d %d %d %s\n", "many", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, long_arg.c_str());
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text = kvetest::read_file(dir + "/comm.log");
    // "Mon dd hh:mm:ss: " then the message.
    const std::string shape = "Aaa 00 00:00:00: ";
    ASSERT_GT(text.size(), shape.size());
    // Each character is checked against the shape: 'A' must be uppercase, 'a' lowercase and '0' a
    // digit, except that offset 4 may be a space for a space-padded single-digit day.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = text[i], want = shape[i];
        bool ok = want == 'A' ? std::isupper((unsigned char)c) : want == 'a' ? std::islower((unsigned char)c)
                : want == '0' ? (std::isdigit((unsigned char)c) || (i == 4 && c == ' ')) : c == want;
        EXPECT_TRUE(ok) << "at " << i << " in " << text;
    }
    // 28 is the length of "connect failed: errno 10061\n", which must follow right after the
    // stamp.
    EXPECT_EQ(text.compare(shape.size(), 28, "connect failed: errno 10061\n"), 0) << text;
    EXPECT_NE(text.find("many 1 2 3 4 5 6 7 8 9 10 " + long_arg + "\n"), std::string::npos);
}

TEST(CommLog, LogOpenThatFailsReturnsInsteadOfExiting) {
    std::string console = kvetest::make_temp_dir("console") + "/console";
    // KVE_CONSOLE names the file that serves as the console, and stdout is captured so the run
    // stays quiet.
    kvetest::ScopedEnv env("KVE_CONSOLE", console.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(comm_log_open("/", "/nonexistent-dir/x/comm.log"), -1);
    testing::internal::GetCapturedStdout();
    // The marked message reaches the console without its mark.
    EXPECT_EQ(kvetest::read_file(console), "Cannot open log /nonexistent-dir/x/comm.log\n");
}

TEST(CommLog, ErrorSlotAndNotAvailable) {
    // comm_not_available both returns -1 and stores COMM_ERR_NOT_AVAILABLE in the error slot.
    EXPECT_EQ(comm_not_available(), -1);
    EXPECT_EQ(comm_get_error(), COMM_ERR_NOT_AVAILABLE);
    comm_set_error(0);
    EXPECT_EQ(comm_get_error(), 0);
    char* d = comm_strdup("text");
    EXPECT_STREQ(d, "text");
    comm_free(d);
}
