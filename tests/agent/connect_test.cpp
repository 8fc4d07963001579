// The connecting side run in this process: a send group over several hosts,
// against fake agents that listen on one port at different loopback
// addresses (a group's hosts share the agent's port).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/catgen/catwrite.h"
#include "agent/conn/connect.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "fake_server.h"
#include "platform/net.h"
#include "test_env.h"

using namespace kvetest;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string peer_of(const connection_record* c) {
    const auto who = plat::net::peer_of(c->wire.socket);
    return who ? plat::net::dotted(who->address) : "<none>";
}

class ConnectGroup : public ::testing::Test {
protected:
    TempDrive c{'C'};
    TempDrive d{'D'};
    agent_state* st = nullptr;

    void SetUp() override {
        st = agent_state_create();
        ASSERT_NE(st, nullptr);
        write_file(d.native("nls/agtmsg.cat"), catwrite::write({{856, "Unable to connect to host %s"}}));
        st->nls_path = "D:\\nls";
        log_close();
        log_close_catalogs();
        ASSERT_EQ(log_open("D:\\agent.log"), 0);
        init_config_defaults();
        config_get()->ClientName = "agent9";
    }
    void TearDown() override {
        log_close();
        log_close_catalogs();
        st->nls_path.clear();
        agent_state_destroy();
    }
    std::string log() { return read_file(d.native("agent.log")); }
};

// Two agents and, between them, a host where nothing listens: that host is
// logged and skipped, the two records are chained in order, a request sent
// to the first reaches both, and each says goodbye alone.
TEST_F(ConnectGroup, SkipsAFailingHostAndChainsTheOthers) {
    FakeServer first_agent(0, "127.0.0.2");
    ASSERT_TRUE(first_agent.listening());
    FakeServer second_agent(first_agent.port(), "127.0.0.3");
    ASSERT_TRUE(second_agent.listening());
    st->tcp_port = first_agent.port();

    const std::array<const char*, 4> hosts = {"127.0.0.2", "127.0.0.4", "127.0.0.3", nullptr};
    connect_limit limit;
    connection_record* first = sock_connect_group(hosts.data(), limit, LOG_WARNING);
    ASSERT_NE(first, nullptr) << log();
    connection_record* second = first->next_in_group;
    ASSERT_NE(second, nullptr) << log();
    EXPECT_EQ(second->next_in_group, nullptr);
    EXPECT_EQ(peer_of(first), "127.0.0.2");
    EXPECT_EQ(peer_of(second), "127.0.0.3");
    EXPECT_EQ(count_of(log(), "Unable to connect to host 127.0.0.4"), 1u) << log();
    EXPECT_EQ(count_of(log(), "Unable to connect to host"), 1u) << log();

    // One request to the group, one answer from each member.
    request_record run;
    run.clear(23);
    run.set_path("prog.exe");
    ASSERT_GE(sock_send_request(first, run), 0);
    std::vector<uint8_t> buf(REQUEST_BUFFER_SIZE);
    message_in answer;
    ASSERT_GE(sock_recv_msg(first, buf, answer), 0);
    EXPECT_EQ(answer.header.ok, 1);

    EXPECT_EQ(sock_close(first, 0), 0);
    EXPECT_EQ(sock_close(second, 0), 0);
    ASSERT_TRUE(first_agent.wait_requests(3));
    ASSERT_TRUE(second_agent.wait_requests(3));
    const std::vector<int32_t> expected{MSG_HELLO, 23, 9};
    EXPECT_EQ(first_agent.codes(), expected);
    EXPECT_EQ(second_agent.codes(), expected);
    EXPECT_TRUE(registry_empty());

    // Every host failing leaves no group and no record.
    const std::array<const char*, 3> none = {"127.0.0.4", "127.0.0.5", nullptr};
    EXPECT_EQ(sock_connect_group(none.data(), limit, LOG_WARNING), nullptr);
    EXPECT_EQ(count_of(log(), "Unable to connect to host"), 3u) << log();
    EXPECT_TRUE(registry_empty());
}

}  // namespace
