/*
 * Declares the calls that build a client's page; where a printf attribute stands, outside text
 * goes in as an argument, not as the format, which the compiler checks.
 */
#pragma once
#include <string>

struct Connection;

void sendMessagePage(Connection* c, const char* message, const char* statusText);
void sendErrorPage(Connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sendConnectErrorPage(Connection* c, const char* message);
void sendPlainPage(Connection* c, const char* statusText, const char* format, ...) __attribute__((format(printf, 3, 4)));
void appendBaseHref(Connection* c);
void appendJoined(Connection* c, const char* a, const char* b);
std::string escapeHtml(const char* text);
