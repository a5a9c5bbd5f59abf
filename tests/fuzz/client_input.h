#pragma once
// What a client sends on the proxy port, fed through the real read and write
// handlers. Every request is refused by a rule before it could be routed to
// an address, so the parsers and the consumers of head lines run but nothing
// is looked up or connected.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"
#include "records/server_state.h"

namespace marrowfen {

namespace fuzz {

inline constexpr char kRefuseAllConfig[] =
    "<?php $config = array('port' => '8080', 'ourUrl' => 'http://192.168.1.1/marrowfen/',\n"
    "  'access' => array(array(array('User IP', 'is', '0.0.0.0/0'), 'Block', 'fuzz')));\n";

inline void runClientInput(const uint8_t* data, size_t size, bool peerNetwork) {
    ServerState* server = newServer(kRefuseAllConfig);
    if (peerNetwork) {
        // The relay prefix is checked against the recent keys.
        server->peerNet.anonProxy = 1;
        server->peerNet.keys[0] = 0x11223344;
        server->peerNet.keys[1] = 0x55667788;
        server->peerNet.keys[2] = 0x0badcafe;
    }
    int browser;
    newClient(*server, &browser);
    sendAndClose(browser, data, size);
    pump(*server, &browser, 1);
    releaseServer(server);
    close(browser);
}

}  // namespace fuzz

}  // namespace marrowfen
