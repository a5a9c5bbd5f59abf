#pragma once
// Shared set-up of the fuzz programs: every input runs against a fresh server
// record in a scratch program directory, inside a network namespace of its
// own, so that nothing a mutated request names can be reached.
#include <cstddef>
#include <cstdint>
#include <string>

namespace marrowfen {

struct Connection;
struct ServerState;

namespace fuzz {

// Once per process (from LLVMFuzzerInitialize): the private network
// namespace and the scratch directory. Ends the process when isolation fails.
void isolate();

// A server record as the daemon builds it, working in the scratch cache
// directory, its error log discarded. configText, when given, is written to
// config.php and read.
ServerState* newServer(const char* configText = nullptr);
void releaseServer(ServerState* server);

// A non-blocking socket for a record; *other receives the test's end.
int socketPair(int* other);

// Writes bytes to fd (the far end of a record) and closes that direction,
// so the record sees the bytes and then the end of input.
void sendAndClose(int fd, const uint8_t* data, size_t size);

// Reads and drops whatever waits on fd.
void drain(int fd);

// Runs the read and write handlers of every record of server as the event
// loop would, until nothing is ready or a bound of passes is reached; the
// far ends listed are drained on each pass.
void pump(ServerState& server, const int* farEnds, int farEndCount);

// A non-blocking TCP connection over 127.0.0.1 for a record; *other
// receives the test's end.
int loopbackPair(int* other);

// A client record reading from a socket pair (tcp: a loopback connection);
// *other receives the far end.
Connection* newClient(ServerState& server, int* other, bool tcp = false);

// data as a NUL-terminated text.
std::string text(const uint8_t* data, size_t size);

// Writes a whole file in the current directory.
void writeFile(const char* name, const uint8_t* data, size_t size);

}  // namespace fuzz

}  // namespace marrowfen
