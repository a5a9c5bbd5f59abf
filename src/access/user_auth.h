#pragma once
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

namespace marrowfen {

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

// A request that waits for the login command, and the login it asked for.
struct LoginWaiter {
    Connection* connection;
    std::string key;
};

// The login command running in the background. One runs at a time, so that
// "authCmd.log" is never shared; requests that need a login meanwhile wait
// without holding up the event loop.
struct LoginJob {
    pid_t pid;
    int waitFd;          // readable once the command has ended; -1 without pidfd
    int64_t deadlineMs;  // monotonic clock; the command is killed past it
    std::string key;     // authCache key of the login being checked
    std::string user;
    std::vector<LoginWaiter> waiters;
};

void initBase64();
int32_t decodeBase64(ServerState& server, char* output, int32_t size, const char* text);
bool splitCredentials(ServerState& server, const char* text, char* user, char* password);
bool authenticateUser(Connection* c, RuleEvaluation* context, RuleCondition* condition);
bool runAuthCommand(ServerState& server, const char* commandTemplate, const char* user, const char* password);
// runAuthCommand with its time limit given.
bool runAuthCommandWithin(ServerState& server, const char* commandTemplate, const char* user, const char* password,
                          int32_t limitMs);
void logAuthOutput(ServerState& server);
// The descriptor the event loop polls while a login command runs, or -1.
int loginWaitFd(const ServerState& server);
// Longest the event loop may wait before the running command is due to be
// checked: its time limit, or a short pause without a descriptor; -1 when
// none runs.
int32_t loginPollLimitMs(const ServerState& server);
// Reaps the running command once it has ended or overrun its limit, records
// the result, and hands back the requests that waited for it; each must go
// on with its head end (resumeRequest), which finds the answer.
void finishLoginCommand(ServerState& server, std::vector<Connection*>& ready);
// A waiting request that goes away before the command answers.
void forgetLoginWaiter(ServerState& server, Connection* c);
// At shutdown: the running command is killed and reaped.
void endLoginCommand(ServerState& server);
void markAuthFailed(RuleEvaluation* context);

}  // namespace marrowfen
