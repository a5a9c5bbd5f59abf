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

// The same with a login rule in front: SOCKS 5 clients are asked for a
// login, and "fuzz:fuzz" is one the server remembers, so that the request
// behind it is read too. Nothing else is checked: no command ever starts.
inline constexpr char kLoginConfig[] =
    "<?php $config = array('port' => '8080',\n"
    "  'access' => array(array(array('User Auth', 'is not', '/bin/false %s %s'), 'Block', 'login'),\n"
    "    array(array('User IP', 'is', '0.0.0.0/0'), 'Block', 'fuzz')));\n";

// SOCKS bind on, over TCP: only requests for 10.9.9.9:7 pass the rules, so
// a bind gets its listener while any connect finds no route out of the
// namespace.
inline constexpr char kBindConfig[] =
    "<?php $config = array('port' => '8080', 'socksBind' => '1',\n"
    "  'access' => array(array(array('Url Regex', 'is not', '^socks://10[.]9[.]9[.]9:7$'), 'Block', 'fuzz')));\n";

// tcpClient: the client on a loopback connection, which a bind listens beside.
inline void runClientInput(const uint8_t* data, size_t size, bool peerNetwork, const char* config = kRefuseAllConfig,
                           void (*prepare)(ServerState&) = nullptr, bool tcpClient = false) {
    ServerState* server = newServer(config);
    if (prepare) prepare(*server);
    if (peerNetwork) {
        // The relay prefix is checked against the recent keys.
        server->peerNet.anonProxy = 1;
        server->peerNet.keys[0] = 0x11223344;
        server->peerNet.keys[1] = 0x55667788;
        server->peerNet.keys[2] = 0x0badcafe;
    }
    int browser;
    newClient(*server, &browser, tcpClient);
    sendAndClose(browser, data, size);
    pump(*server, &browser, 1);
    releaseServer(server);
    close(browser);
}

}  // namespace fuzz

}  // namespace marrowfen
