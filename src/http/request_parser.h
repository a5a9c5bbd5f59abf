#pragma once

struct Connection;

// One line of a client's request head: the line feed removed, a carriage
// return kept. Answers 0 when the request line is unusable (the caller then
// destroys the client), else 1.
int handleRequestLine(Connection* c, char* line);
