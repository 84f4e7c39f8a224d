// The WebSocket server started for real on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "node_client.h"
#include "raw_client.h"
#include "sdk_cmd.h"
#include "websocket_server.h"

namespace pelmora_test {

// The server module brought up through its commands on an ephemeral port.
class WebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ws_package_installed()) << "the ws package is missing: run tools/install-deps.sh";
        setenv("PELMORA_WS_PORT", "0", 1);
        websocket_cmd_register();
        ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr), 0);
        ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr), 0);
        ASSERT_TRUE(wait_until([] { return ws_wrap_listen_port() > 0; })) << "the server does not listen";
        port_ = ws_wrap_listen_port();
    }
    void TearDown() override {
        sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr);
        EXPECT_EQ(g_ws_instance, nullptr);
    }

    // Starts the server again with these settings (read when it starts).
    void restart_server(const std::vector<std::pair<std::string, std::string>> &settings) {
        ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr), 0);
        for (const auto &[name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
        ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr), 0);
        for (const auto &setting : settings) unsetenv(setting.first.c_str());
        ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr), 0);
        ASSERT_TRUE(wait_until([] { return ws_wrap_listen_port() > 0; })) << "the server does not listen";
        port_ = ws_wrap_listen_port();
    }

    // Opens page `id` on the node client and waits until the server lists it.
    void open_page(NodeClient &node, int id, int pages_after) {
        node.open(id, port_);
        ASSERT_TRUE(node.expect("open", id)) << "page " << id << " did not connect";
        ASSERT_TRUE(wait_until([&] { return list_size(g_ws_instance->list) == pages_after; }));
    }

    // The server's record of a raw client, found by its address.
    static ws_client_t *client_of(const RawClient &raw) {
        struct sockaddr_in local = {};
        socklen_t len = sizeof local;
        getsockname(raw.fd(), reinterpret_cast<struct sockaddr *>(&local), &len);
        struct Search {
            uint16_t port;
            ws_client_t *found;
        } search = {local.sin_port, nullptr};
        list_for_each(
            g_ws_instance->list,
            [](ws_client_t *client, void *user) {
                auto *s = static_cast<Search *>(user);
                struct sockaddr_in peer = {};
                socklen_t peer_len = sizeof peer;
                getpeername(client->socket_id, reinterpret_cast<struct sockaddr *>(&peer), &peer_len);
                if (peer.sin_port == s->port) s->found = client;
            },
            &search);
        return search.found;
    }
    // The record of the one connected page.
    static ws_client_t *only_client() {
        ws_client_t *found = nullptr;
        if (list_size(g_ws_instance->list) != 1) return nullptr;
        list_for_each(
            g_ws_instance->list, [](ws_client_t *client, void *user) { *static_cast<ws_client_t **>(user) = client; },
            &found);
        return found;
    }

    int port_ = 0;
};

}  // namespace pelmora_test
