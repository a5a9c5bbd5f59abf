#pragma once
#include <cstdint>

struct Connection;
struct RuleCondition;
struct RuleEvaluation;
struct ServerState;

// Size of the user name and password buffers given to splitCredentials.
constexpr int32_t kCredentialPartSize = 512;
// Seconds a successful login is trusted without running the command again.
constexpr int32_t kAuthCacheSeconds = 300;
// A command still running after this long is killed and counts as a refusal.
constexpr int32_t kAuthCommandLimitMs = 30000;

void initBase64();
int32_t decodeBase64(ServerState& server, char* output, int32_t size, const char* text);
bool splitCredentials(ServerState& server, const char* text, char* user, char* password);
bool authenticateUser(Connection* c, RuleEvaluation* context, RuleCondition* condition);
bool runAuthCommand(ServerState& server, const char* commandTemplate, const char* user,
                    const char* password);
// runAuthCommand with its time limit given.
bool runAuthCommandWithin(ServerState& server, const char* commandTemplate, const char* user,
                          const char* password, int32_t limitMs);
void logAuthOutput(ServerState& server);
void markAuthFailed(RuleEvaluation* context);
void sendLoginPage(Connection* c, const char* argument);
