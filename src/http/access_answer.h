#pragma once
#include <cstdint>

#include "access/rule_eval.h"

namespace marrowfen {

struct Connection;

// The rules' verdict on a request, spoken: a redirection, the block page or
// the login page is queued (ACCESS_ANSWERED), or the request may go on.
int32_t checkAccess(Connection* c);
void sendRedirect(Connection* c, const char* target);
void sendLoginPage(Connection* c, const char* argument);

}  // namespace marrowfen
