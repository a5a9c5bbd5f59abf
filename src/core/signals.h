#pragma once
#include <csignal>
#include <cstdint>

namespace marrowfen {

struct ServerState;

// SIGTERM and SIGINT ask for a stop, SIGHUP for a new read of config.php and
// new logs, SIGUSR1 for new logs (after a rotation). Each also writes a byte
// to a pipe whose read end the loop waits on, so a signal that lands after
// a flag was checked, or on another thread, still ends the wait at once.
// A daemon whose clock a test moves (Clock::movable) also takes SIGUSR2:
// the test's word that the time moved, which only wakes the wait.
void installSignals();
// One byte to a wake pipe from a signal handler; errno is kept.
void writeWakeByte(int fd);
// The signals a master forwards; held in a new worker until installSignals.
const sigset_t& workerSignals();
bool stopRequested();
// The read end of the pipe (-1 when it could not be made) and its drain.
int wakeDescriptor();
void drainWakes();
// Sleeps, or less when a stop is asked for; other signals only wake it.
void sleepUnlessStopped(unsigned micros);

// The reload of one pass: new logs when asked, config.php again when it
// changed (at most every few seconds, at once after SIGHUP), the cache limit.
// True when config.php was read again: the records' time limits may have moved.
bool reloadWhenDue(ServerState& server, int32_t now);

}  // namespace marrowfen
