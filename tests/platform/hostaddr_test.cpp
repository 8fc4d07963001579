// This host's address comes from "\etc\wlocalhost" on the mapped drive, never
// from the machine's own /etc when the drive is mapped elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>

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

}  // namespace
