#pragma once

struct Connection;

// Answers of handleSocksInput.
enum SocksAnswer : int {
    SOCKS_CLOSE = 0,    // close the connection
    SOCKS_HANDLED = 1,  // call again while input remains and the head is not done
    SOCKS_MORE = 2,     // a message is incomplete: wait for more input
};

// Consumes the start of client c's input while c is in SOCKS mode.
int handleSocksInput(Connection* c);

// Queues the SOCKS success reply on client c once its direct connect has
// started.
void sendSocksSuccess(Connection* c);
