/*
 * Closes the descriptor that UniqueFd lets go of.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace marrowfen {

int UniqueFd::closeHeld(int fd) { return close(fd); }

}  // namespace marrowfen
