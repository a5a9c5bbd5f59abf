#pragma once

struct Connection;

// Queues the SOCKS success reply on client c once its direct connect has
// started.
void sendSocksSuccess(Connection* c);
