// marrowfen-blocklist: imports, replaces, removes and lists block lists in
// config.php, so that the daemon's own command line stays as it is.
#include <cstdio>

#include "access/blocklist.h"

int main(int argc, char** argv) { return marrowfen::runBlocklistCommand(argc, argv, stdout, stderr); }
