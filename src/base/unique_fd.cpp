#include "base/unique_fd.h"

#include <unistd.h>

namespace marrowfen {

int UniqueFd::reset(int fd) {
    int old = std::exchange(fd_, fd);
    // Holding it again must not close it under the new holder.
    if (old < 0 || old == fd) return 0;
    return close(old);
}

}  // namespace marrowfen
