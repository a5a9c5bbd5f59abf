#pragma once

struct Connection;

// Answers the internal command named by path on client c; always 1.
int dispatchInternalCommand(Connection* c, const char* path);
