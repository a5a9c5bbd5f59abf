// Linked into every unit test program: the process state the daemon's
// entry sets up before any handler runs.
#include <csignal>

namespace marrowfen {

namespace {

// As in the daemon: a write to a vanished peer fails with an error instead
// of ending the process.
void ignoreBrokenPipe(int) {}

const bool installed = [] {
    signal(SIGPIPE, ignoreBrokenPipe);
    return true;
}();

}  // namespace

}  // namespace marrowfen
