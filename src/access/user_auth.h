#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_address.h"

namespace marrowfen {

struct Connection;
struct RuleCondition;
struct RuleEvaluation;
struct ServerState;

// Longest user name and password that reach the command; longer ones are
// refused rather than cut.
constexpr int32_t kMaxLoginUser = 511;
constexpr int32_t kMaxLoginPassword = 1024;
// Seconds a successful login is trusted without running the command again.
constexpr int32_t kAuthCacheSeconds = 300;
// A command still running after this long is killed and counts as a refusal.
constexpr int32_t kAuthCommandLimitMs = 30000;
// Commands at a time when maxLoginCommands is not set.
constexpr int32_t kDefaultLoginCommands = 8;
// Failed logins of one address within the window before its attempts wait,
// one second per failure beyond the free ones, at most the longest wait.
constexpr int32_t kFreeLoginFailures = 10;
constexpr int64_t kLoginFailureWindowMs = 60000;
constexpr int64_t kMaxLoginDelayMs = 30000;

// What a login check found.
enum LoginCheck : int32_t {
    LOGIN_VALID = 0,
    LOGIN_REFUSED = 1,
    LOGIN_WAITING = 2,  // the command is yet to answer; the request waits for it
};

void initBase64();
std::string encodeBase64(const std::string& bytes);
int32_t decodeBase64(ServerState& server, char* output, int32_t size, const char* text);
// Base64 of the Basic credentials to user name and password; false for text
// that is no such pair or too long to pass on whole.
bool splitCredentials(ServerState& server, const char* text, std::string* user, std::string* password);
// A name or password the command must never see: a name that could pass for
// an option or holds a control byte, a password with a NUL, either too long.
bool loginAcceptable(const std::string& user, const std::string& password);
bool authenticateUser(Connection* c, RuleEvaluation* context, RuleCondition* condition);
// The login c's credentials give, checked by the command template: from the
// answer this request already has, the cache, or the command. Without
// mayWait a login still to be checked counts as refused (the command is
// started for later requests).
int32_t checkLogin(Connection* c, const char* commandTemplate, bool mayWait);
// Runs the command and waits for it; its output goes to the error log.
bool runAuthCommand(ServerState& server, const char* commandTemplate, const char* user, const char* password);
// runAuthCommand with its time limit given.
bool runAuthCommandWithin(ServerState& server, const char* commandTemplate, const char* user, const char* password,
                          int32_t limitMs);
// Copies the lines a command wrote into fd to the error log.
void logAuthOutput(ServerState& server, int fd);

// The commands the event loop watches: their pidfds.
void loginWaitFds(const ServerState& server, std::vector<int>* fds);
// Longest the event loop may wait before a command is due to be started,
// reaped or killed; -1 when nothing is due.
int32_t loginPollLimitMs(ServerState& server);
// Reaps the commands that ended (killing those past their limit), records
// their answers, starts the queued ones that may run, and hands back the
// requests that waited for an answer; each must go on with its head
// (resumeRequest), which finds it. Closes the pidfds of the reaped: the
// caller unwatches them first.
void runLoginJobs(ServerState& server, std::vector<Connection*>* ready);
// A waiting request that goes away before the command answers.
void forgetLoginWaiter(ServerState& server, Connection* c);
// At shutdown: the running commands are killed and reaped.
void endLoginCommands(ServerState& server);
void markAuthFailed(RuleEvaluation* context);

// The wait an attempt from addr would have before its command starts, and
// the record of one failure; nowMs on the monotonic clock.
int64_t loginDelayMs(ServerState& server, const IpAddress& addr, int64_t nowMs);
void noteLoginFailure(ServerState& server, const IpAddress& addr, int64_t nowMs);
// The time limit of the commands started from now on (tests shorten it).
void setLoginCommandLimitMs(ServerState& server, int32_t limitMs);
// Commands running and queued.
int32_t loginCommandsRunning(const ServerState& server);
int32_t loginCommandsQueued(const ServerState& server);

}  // namespace marrowfen
