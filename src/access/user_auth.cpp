/*
 * Decides User Auth conditions by running a configured command with the decoded name and password,
 * and keeps successes in authCache. authenticateUser answers from the cache if it can; otherwise
 * it starts the command in the background, or joins the one already running, and may leave the
 * request as a waiter on server.loginJob. loginWaitFd and loginPollLimitMs tell a poll loop when
 * to call finishLoginCommand, which records the result and hands back the requests to evaluate
 * again. The job holds plain connection pointers, so forgetLoginWaiter must run before a waiting
 * connection is freed.
 */
#include "access/user_auth.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "access/access_rule.h"
#include "access/rule_eval.h"
#include "admin/error_log.h"
#include "base/must_alloc.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

const char kAuthOutputFile[] = "authCmd.log";
constexpr size_t kAuthKeyLimit = 5119;
constexpr int32_t kDecodedSize = 511;
constexpr int8_t kInvalid = -1;

// Byte value to its base64 digit; "=" counts as 0.
constexpr std::array<int8_t, 256> makeBase64Table() {
    // Padding gets the digit 0 so that it passes the validity check; decodeBase64 recognises it by
    // the character itself, not by this value.
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    table['='] = 0;
    for (int i = 0; i < 64; i++) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kBase64 = makeBase64Table();

// What the error log shows of a credentials byte: only whether it was a
// base64 digit, since the text carries the user name and the password.
char shown(int8_t digit) { return digit == kInvalid ? '?' : '*'; }

// Words of the template: blanks outside quotes separate them, quotes group
// and are dropped. Each "%s" takes the next of the given texts, and an empty
// text once they run out.
std::vector<std::string> commandWords(const char* commandTemplate, const char* const* fills, int fillCount) {
    // The texts are put in after the template has been split, so blanks or quotes in a password
    // cannot create further words. With the template check "%s" %s and the texts "ann lee" and "x
    // y", the result is three words: check, ann lee, x y.
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string, or a "%s" filled with an empty
    // text, still yields an argument.
    bool inWord = false;
    char quote = 0;
    int used = 0;
    for (const char* p = commandTemplate; *p; p++) {
        if (quote) {
            if (*p == quote) {
                quote = 0;
                continue;
            }
        } else if (*p == '\'' || *p == '"') {
            quote = *p;
            inWord = true;
            continue;
        } else if (*p == ' ' || *p == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (p[0] == '%' && p[1] == 's') {
            if (used < fillCount) word += fills[used];
            used++;
            p++;
            continue;
        }
        word += *p;
    }
    if (inWord) words.push_back(word);
    return words;
}

// The program to start: a name without a "/" is looked up along PATH.
std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end so that an empty entry after a trailing colon is tried too;
    // an empty entry means the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// Deadlines use this clock because setting the system time does not move it. The stamps in
// authCache use time() instead, so the two must not be compared.
int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the child; past the limit its whole process group is killed.
bool waitForExit(pid_t child, int32_t limitMs) {
    int64_t deadline = monotonicMs() + limitMs;
    // The pause between polls doubles from 1 ms up to 32 ms: a quick command is noticed soon and a
    // slow one costs few wakeups.
    int pause = 1;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return false;
        if (monotonicMs() >= deadline) {
            kill(-child, SIGKILL);
            // Sent to the child itself as well, because the group does not exist until the child
            // has reached setpgid.
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            return false;
        }
        usleep(pause * 1000);
        if (pause < 20) pause *= 2;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the command with its output going to "authCmd.log"; answers the
// child, or -1 when nothing could be started.
pid_t startAuthCommand(const char* commandTemplate, const char* user, const char* password) {
    const char* fills[] = {user, password};
    std::vector<std::string> words = commandWords(commandTemplate, fills, 2);
    // Everything that allocates, such as the words, the path and argv, is prepared before fork.
    // The argv entries point into words, which must not change after this.
    if (words.empty()) return -1;
    std::string program = programPath(words[0]);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    unlink(kAuthOutputFile);
    // Removing the old file and then insisting on creating a new one ensures that the output
    // belongs to this run alone. If fork fails, the file stays behind and the callers remove it.
    int output = open(kAuthOutputFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (output < 0) return -1;
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: other threads may hold locks.
        setpgid(0, 0);
        if (input >= 0) dup2(input, 0);
        // The duplicates do not inherit close-on-exec, so the command keeps its output while the
        // server's other descriptors are closed below.
        dup2(output, 1);
        dup2(output, 2);
        close_range(3, ~0U, 0);
        execv(program.c_str(), argv.data());
        // A failed exec ends with a non-zero status, which the waiting side treats like a refused
        // login.
        _exit(127);
    }
    close(output);
    if (input >= 0) close(input);
    return child > 0 ? child : -1;
}

bool startLoginJob(ServerState& server, const std::string& key, const char* commandTemplate, const char* user,
                   const char* password) {
    // The caller must have checked that server.loginJob is null, since the pointer is simply
    // overwritten at the end.
    pid_t child = startAuthCommand(commandTemplate, user, password);
    if (child <= 0) {
        unlink(kAuthOutputFile);
        return false;
    }
    auto* job = new LoginJob{};
    job->pid = child;
    // Readable once the child has ended, so the loop needs no signal handler.
    job->waitFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    job->deadlineMs = monotonicMs() + kAuthCommandLimitMs;
    job->key = key;
    job->user = user;
    server.loginJob = job;
    return true;
}

// For a child not yet reaped only: once waitpid has collected it, its number may belong to another
// process.
void killAndReap(pid_t child) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

void freeLoginJob(ServerState& server) {
    LoginJob* job = server.loginJob;
    if (job->waitFd >= 0) close(job->waitFd);
    // Writes to each waiting connection, so all of them must still exist here.
    for (LoginWaiter& w : job->waiters) w.connection->loginWait = 0;
    delete job;
    server.loginJob = nullptr;
}

}  // namespace

void initBase64() {
    // The decoding table is built at compile time; nothing is left to do at
    // start-up.
}

// Turns each group of four digits into three bytes: "QTpi" has the digits 16, 19, 41, 34 and gives
// 65, 58, 98, which is "A:b". Padding counts as bytes in the returned length, so "QQ==" returns 3.
// An incomplete last group is an error, and -1 is returned.
int32_t decodeBase64(ServerState& server, char* output, int32_t size, const char* text) {
    if (size < 1) return -1;
    // Keeps room for the closing zero. With size 511 the limit is 508, the last group starts at
    // 507 and the zero lands at 510; longer input is cut there without an error.
    int32_t limit = size & ~3;
    size_t length = strlen(text);
    size_t in = 0;
    int32_t out = 0;
    while (out < limit && out + 4 <= size && in < length) {
        char c[4];
        int8_t v[4];
        bool valid = true;
        for (int k = 0; k < 4; k++) {
            c[k] = in + k < length ? text[in + k] : '\0';
            v[k] = c[k] ? kBase64[static_cast<unsigned char>(c[k])] : kInvalid;
            if (v[k] == kInvalid) valid = false;
        }
        if (!valid) {
            logError(&server, "illegal character in stream, %c,%c,%c,%c\n", shown(v[0]), shown(v[1]), shown(v[2]),
                     shown(v[3]));
            return -1;
        }
        if (c[0] == '=') {
            output[out] = 0;
        } else {
            output[out] = static_cast<char>(v[0] * 4 + v[1] / 16);
            if (c[2] == '=') {
                output[out + 1] = 0;
            } else {
                output[out + 1] = static_cast<char>((v[1] * 16 + v[2] / 4) % 256);
                output[out + 2] = c[3] == '=' ? 0 : static_cast<char>((v[2] * 64 + v[3]) % 256);
            }
        }
        out += 3;
        in += 4;
    }
    output[out] = 0;
    return out;
}

// Both buffers must hold kCredentialPartSize bytes; longer parts are cut to fit. The first colon
// separates them, so "ann:a:b" gives the user ann and the password a:b. On failure neither buffer
// is written.
bool splitCredentials(ServerState& server, const char* text, char* user, char* password) {
    char decoded[kDecodedSize] = {};
    if (decodeBase64(server, decoded, kDecodedSize, text) < 0) return false;
    const char* colon = strchr(decoded, ':');
    if (!colon) return false;
    size_t userLength = static_cast<size_t>(colon - decoded);
    if (userLength > kCredentialPartSize - 1) userLength = kCredentialPartSize - 1;
    memcpy(user, decoded, userLength);
    user[userLength] = '\0';
    size_t passwordLength = strlen(colon + 1);
    if (passwordLength > kCredentialPartSize - 1) passwordLength = kCredentialPartSize - 1;
    memcpy(password, colon + 1, passwordLength);
    password[passwordLength] = '\0';
    return true;
}

void markAuthFailed(RuleEvaluation* context) {
    // A failure inside an And chain must not turn its refusal into a login request.
    if (!context->rule || context->rule->action != ACT_AND) context->authFailed = 1;
}

// True means a valid login. False comes with authFailed when a login should be asked for, or with
// loginPending when the answer is still to come. A condition without a command sets neither, since
// no login could satisfy it.
bool authenticateUser(Connection* c, RuleEvaluation* context, RuleCondition* condition) {
    ServerState& server = *c->server;
    const char* commandTemplate = condition->value;
    if (!commandTemplate || !*commandTemplate) {
        logError(&server, "err: no command for user auth\n");
        return false;
    }
    if (c->credentials.empty()) {
        markAuthFailed(context);
        return false;
    }
    const char* text = c->credentials.c_str();
    while (*text == ' ' || *text == '\t') text++;
    char user[kCredentialPartSize];
    char password[kCredentialPartSize];
    if (!splitCredentials(server, text, user, password)) {
        markAuthFailed(context);
        return false;
    }
    // The name as given, before it is checked: the access log shows who tried.
    if (c->partner && c->partner->authUser.empty()) c->partner->authUser = user;
    // The command is part of the key, so a login accepted by one command does not count for a rule
    // that uses another.
    std::string key = std::string(text) + commandTemplate;
    if (key.size() > kAuthKeyLimit) key.resize(kAuthKeyLimit);
    int32_t now = static_cast<int32_t>(time(nullptr));
    TableEntry* entry = tableFind(&server.authCache, key.c_str());
    bool fresh = entry && entry->stamp > now - kAuthCacheSeconds;
    // A refused login leaves no cache entry, so without the verdict the repeated evaluation would
    // start the same command again. An accepted one counts even if the cache could not store it.
    if (c->loginVerdict) {
        // The command this request waited for has answered for its login.
        fresh = c->loginVerdict > 0;
        c->loginVerdict = 0;
        if (!fresh) {
            // explicit_bzero is used because a plain memset on a buffer that is not read again may
            // be optimised away.
            explicit_bzero(password, sizeof password);
            markAuthFailed(context);
            return false;
        }
    }
    // A hit does not renew the stamp: the command runs again once kAuthCacheSeconds have passed
    // since its last success, however busy the user is.
    if (fresh) {
        explicit_bzero(password, sizeof password);
        return true;
    }
    // The command runs in the background; the result lands in authCache.
    bool started = server.loginJob || startLoginJob(server, key, commandTemplate, user, password);
    explicit_bzero(password, sizeof password);
    if (!started) {
        if (entry) tableRemove(&server.authCache, entry);
        markAuthFailed(context);
        return false;
    }
    if (context->mayWait) {
        // The waiter keeps its own key, which may differ from the running job's. loginWait
        // prevents a second entry when several User Auth tests meet in one pass.
        if (!c->loginWait) server.loginJob->waiters.push_back({c, key});
        c->loginWait = 1;
        context->loginPending = 1;
        return false;
    }
    // A caller that cannot wait counts the login as not yet valid.
    markAuthFailed(context);
    return false;
}

bool runAuthCommand(ServerState& server, const char* commandTemplate, const char* user, const char* password) {
    return runAuthCommandWithin(server, commandTemplate, user, password, kAuthCommandLimitMs);
}

// Blocks the caller for up to limitMs and leaves authCache alone. After a success the output file
// remains, so that logAuthOutput can read it.
bool runAuthCommandWithin(ServerState&, const char* commandTemplate, const char* user, const char* password,
                          int32_t limitMs) {
    pid_t child = startAuthCommand(commandTemplate, user, password);
    bool ok = child > 0 && waitForExit(child, limitMs);
    if (!ok) unlink(kAuthOutputFile);
    return ok;
}

int loginWaitFd(const ServerState& server) { return server.loginJob ? server.loginJob->waitFd : -1; }

int32_t loginPollLimitMs(const ServerState& server) {
    // -1 means no limit of its own. Without a descriptor to watch, the child has to be polled
    // every 20 ms.
    if (!server.loginJob) return -1;
    if (server.loginJob->waitFd < 0) return 20;
    int64_t left = server.loginJob->deadlineMs - monotonicMs();
    return left < 0 ? 0 : static_cast<int32_t>(left);
}

// May be called at any time: it does nothing while the command is running within its limit.
// Otherwise it reaps the child and appends the waiting connections to ready.
void finishLoginCommand(ServerState& server, std::vector<Connection*>& ready) {
    LoginJob* job = server.loginJob;
    if (!job) return;
    int status = 0;
    pid_t done = waitpid(job->pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) return;
    bool ok = false;
    if (done == 0) {
        if (monotonicMs() < job->deadlineMs) return;
        // ok stays false, so a command that runs too long counts as a refused login.
        killAndReap(job->pid);
    } else {
        ok = done == job->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    TableEntry* entry = tableFind(&server.authCache, job->key.c_str());
    if (ok) {
        logAuthOutput(server);
        // An expired entry is still in the table at this point and only gets a new stamp.
        if (!entry) entry = tableInsert(&server.authCache, job->key.c_str(), job->user.c_str());
        if (entry) entry->stamp = static_cast<int32_t>(time(nullptr));
    } else {
        unlink(kAuthOutputFile);
        if (entry) tableRemove(&server.authCache, entry);
    }
    for (LoginWaiter& w : job->waiters) {
        // Requests for another login only learn that the command is free.
        if (w.key == job->key) w.connection->loginVerdict = ok ? 1 : -1;
        ready.push_back(w.connection);
    }
    // Comes last because it frees the waiter list read above. It also clears server.loginJob, so a
    // request with another login can start its own command when it is evaluated again.
    freeLoginJob(server);
}

// The command itself goes on, and its result still reaches authCache for later requests.
void forgetLoginWaiter(ServerState& server, Connection* c) {
    c->loginWait = 0;
    LoginJob* job = server.loginJob;
    if (!job) return;
    std::erase_if(job->waiters, [c](const LoginWaiter& w) { return w.connection == c; });
}

// Waiters get no verdict and are not handed back; only their loginWait is cleared.
void endLoginCommand(ServerState& server) {
    if (!server.loginJob) return;
    killAndReap(server.loginJob->pid);
    unlink(kAuthOutputFile);
    freeLoginJob(server);
}

// Runs only after a success in finishLoginCommand; a failed command's output is deleted unread.
// Lines longer than 4095 bytes are logged in pieces, and empty ones are skipped.
void logAuthOutput(ServerState& server) {
    FILE* file = fopen(kAuthOutputFile, "re");
    if (file) {
        char line[4096];
        while (fgets(line, sizeof line, file)) {
            size_t n = strlen(line);
            if (n && line[n - 1] == '\n') line[--n] = '\0';
            if (n && line[n - 1] == '\r') line[--n] = '\0';
            if (n) logError(&server, "Auth command error: %s\n", line);
        }
        fclose(file);
    }
    unlink(kAuthOutputFile);
}

}  // namespace marrowfen
