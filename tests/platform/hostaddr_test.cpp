// This host's address comes from "\etc\wlocalhost" on the mapped drive, never
// from the machine's own /etc when the drive is mapped elsewhere; and a name
// or address that holds a NUL names no host.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "platform/error.h"
#include "platform/net.h"
#include "test_env.h"

namespace {

TEST(HostAddress, NamedInTheDrivesEtcFile) {
    kvetest::TempDrive c('C');
    kvetest::write_file(c.native("etc/wlocalhost"), "10.1.2.3  \r\nignored\n");
    EXPECT_EQ(plat::net::wlocalhost_name(), "10.1.2.3");
    auto a = plat::net::own_ipv4_address();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, inet_addr("10.1.2.3"));
    kvetest::write_file(c.native("etc/wlocalhost"), "");
    EXPECT_EQ(plat::net::wlocalhost_name(), "");
}

// The C calls would read such a text up to the NUL, an address or a name
// other than the one given: each of these fails on it, resolve_ipv4 as a
// host not found.
TEST(HostAddress, ATextHoldingANulNamesNoHost) {
    using namespace std::string_literals;
    for (const std::string& text : {"127.0.0.1\0x"s, "127.0.0.1\0"s, "localhost\0x"s, "\0"s}) {
        plat::set_last_error(0);
        EXPECT_FALSE(plat::net::resolve_ipv4(text)) << text.size();
        EXPECT_EQ(plat::last_error(), plat::WSA_HOST_NOT_FOUND) << text.size();
        EXPECT_FALSE(plat::net::parse_dotted(text)) << text.size();
        EXPECT_FALSE(plat::net::canonical_name(text)) << text.size();
    }
    EXPECT_EQ(plat::net::resolve_ipv4("127.0.0.1"), inet_addr("127.0.0.1"));
}

}  // namespace
