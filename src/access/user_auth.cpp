#include "access/user_auth.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/access_rule.h"
#include "access/rule_eval.h"
#include "admin/error_log.h"
#include "base/clock.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

const char kAuthOutputFile[] = "authCmd.log";
constexpr size_t kAuthKeyLimit = 5119;
constexpr size_t kFailureSweepSize = 4096;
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

int64_t monotonicMs() { return Clock::monotonicMs(); }

// The command's output goes to a file of its own that has no name once it
// is open: commands that run side by side never share one, and nothing of
// it is left behind.
int openOutputFile() {
    static uint32_t serial = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name =
            std::string(kAuthOutputFile) + "." + std::to_string(getpid()) + "." + std::to_string(serial++);
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            unlink(name.c_str());
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Starts the command with its output going to output; answers the child,
// or -1 when nothing could be started.
pid_t startAuthCommand(const char* commandTemplate, const char* user, const char* password, int output) {
    const char* fills[] = {user, password};
    std::vector<std::string> words = commandWords(commandTemplate, fills, 2);
    if (words.empty() || output < 0) return -1;
    std::string program = programPath(words[0]);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: other threads may hold locks.
        setpgid(0, 0);
        if (input) dup2(input.get(), 0);
        dup2(output, 1);
        dup2(output, 2);
        close_range(3, ~0U, 0);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    for (std::string& word : words) explicit_bzero(word.data(), word.size());
    return child > 0 ? child : -1;
}

// For a child not yet reaped only: once waitpid has collected it, its number may belong to another
// process.
void killAndReap(pid_t child) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

// Waits for the child; past the limit its whole process group is killed.
bool waitForExit(pid_t child, int32_t limitMs) {
    int64_t deadline = monotonicMs() + limitMs;
    int pause = 1;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return false;
        if (monotonicMs() >= deadline) {
            killAndReap(child);
            return false;
        }
        usleep(pause * 1000);
        if (pause < 20) pause *= 2;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum JobState { JOB_QUEUED, JOB_RUNNING, JOB_DONE };

}  // namespace

// One login to be checked by the command: queued, running or answered.
struct LoginJob {
    JobState state = JOB_QUEUED;
    bool ok = false;
    bool forWaiters = false;  // made for waiting requests: none left, no run
    pid_t pid = -1;
    UniqueFd waitFd;  // readable once the command has ended; -1 without pidfd
    UniqueFd outputFd;
    int64_t queuedMs = 0;
    int64_t deadlineMs = 0;
    IpAddress addr{};  // the client that asked first
    std::string key;   // authCache key of the login
    std::string user;
    std::string password;
    std::string commandTemplate;
    std::vector<Connection*> waiters;

    ~LoginJob() { explicit_bzero(password.data(), password.size()); }
};

// Failed logins of one client address, oldest first.
struct AddressFailures {
    std::deque<int64_t> times;
    int64_t lastThrottledStartMs = -1;
};

struct LoginJobs {
    std::vector<std::unique_ptr<LoginJob>> jobs;  // in the order they were asked for
    std::unordered_map<IpAddress, AddressFailures, IpAddressHash> failures;
    int32_t limitMs = kAuthCommandLimitMs;
};

namespace {

LoginJobs& loginJobs(ServerState& server) {
    if (!server.logins) server.logins = new LoginJobs;
    return *server.logins;
}

int32_t commandLimit(const ServerState& server) { return server.maxLoginCommands < 1 ? 1 : server.maxLoginCommands; }

// Whether a command may start for job now that others run: within the
// limit, and one address takes at most half of it, so that its guesses
// leave room for everybody else's logins.
bool slotFor(const ServerState& server, const LoginJob& job) {
    int32_t all = 0;
    int32_t same = 0;
    for (const auto& other : server.logins->jobs) {
        if (other->state != JOB_RUNNING) continue;
        all++;
        if (other->addr == job.addr) same++;
    }
    int32_t limit = commandLimit(server);
    return all < limit && same < std::max(1, limit / 2);
}

// Failures older than the window are forgotten, and so is an address
// without any.
AddressFailures* recentFailures(LoginJobs& jobs, const IpAddress& addr, int64_t nowMs) {
    auto found = jobs.failures.find(addr);
    if (found == jobs.failures.end()) return nullptr;
    std::deque<int64_t>& times = found->second.times;
    while (!times.empty() && times.front() <= nowMs - kLoginFailureWindowMs) times.pop_front();
    if (times.empty() && found->second.lastThrottledStartMs <= nowMs - kMaxLoginDelayMs) {
        jobs.failures.erase(found);
        return nullptr;
    }
    return &found->second;
}

// When a queued job may start: once its address's wait has passed since it
// was asked for, and since that address's last slowed start, so that the
// attempts of one address run one after another.
int64_t startTime(ServerState& server, const LoginJob& job, int64_t nowMs) {
    int64_t delay = loginDelayMs(server, job.addr, nowMs);
    if (delay == 0) return job.queuedMs;
    AddressFailures* record = recentFailures(loginJobs(server), job.addr, nowMs);
    int64_t from = job.queuedMs;
    if (record && record->lastThrottledStartMs > from) from = record->lastThrottledStartMs;
    return from + delay;
}

void startJob(ServerState& server, LoginJob& job, int64_t nowMs) {
    if (loginDelayMs(server, job.addr, nowMs) > 0) loginJobs(server).failures[job.addr].lastThrottledStartMs = nowMs;
    job.outputFd.reset(openOutputFile());
    job.pid = startAuthCommand(job.commandTemplate.c_str(), job.user.c_str(), job.password.c_str(), job.outputFd.get());
    explicit_bzero(job.password.data(), job.password.size());
    if (job.pid <= 0) {
        job.state = JOB_DONE;
        return;
    }
    job.state = JOB_RUNNING;
    // Readable once the child has ended, so the loop needs no signal handler.
    job.waitFd.reset(static_cast<int>(syscall(SYS_pidfd_open, job.pid, 0)));
    job.deadlineMs = nowMs + loginJobs(server).limitMs;
}

void reapJob(LoginJob& job, int64_t nowMs) {
    int status = 0;
    pid_t done = waitpid(job.pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) return;
    if (done == 0) {
        if (nowMs < job.deadlineMs) return;
        killAndReap(job.pid);
        job.ok = false;
    } else {
        job.ok = done == job.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    job.state = JOB_DONE;
}

// The answer goes into authCache and to every request that waited for it;
// a refusal counts against each address that asked.
void finishJob(ServerState& server, LoginJob& job, int64_t nowMs, std::vector<Connection*>* ready) {
    TableEntry* entry = tableFind(&server.authCache, job.key.c_str());
    if (job.ok) {
        if (job.outputFd) logAuthOutput(server, job.outputFd.get());
        if (!entry) entry = tableInsert(&server.authCache, job.key.c_str(), job.user.c_str());
        if (entry) entry->stamp = nowSeconds();
    } else {
        if (entry) tableRemove(&server.authCache, entry);
        std::vector<IpAddress> addrs = {job.addr};
        for (Connection* w : job.waiters) {
            if (std::find(addrs.begin(), addrs.end(), w->remoteAddr) == addrs.end()) addrs.push_back(w->remoteAddr);
        }
        for (const IpAddress& addr : addrs) noteLoginFailure(server, addr, nowMs);
    }
    for (Connection* w : job.waiters) {
        leaveLoginWait(w);
        w->loginVerdicts.push_back({job.key, job.ok});
        ready->push_back(w);
    }
    job.waiters.clear();
}
}  // namespace

void initBase64() {
    // The decoding table is built at compile time; nothing is left to do at
    // start-up.
}

std::string encodeBase64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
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

bool splitCredentials(ServerState& server, const char* text, std::string* user, std::string* password) {
    // Base64 text for the longest name and password, a colon and padding.
    constexpr size_t kTextLimit = (kMaxLoginUser + 1 + kMaxLoginPassword + 2) / 3 * 4;
    size_t length = strlen(text);
    if (length > kTextLimit) return false;
    char decoded[kTextLimit / 4 * 3 + 4] = {};
    int32_t produced = decodeBase64(server, decoded, static_cast<int32_t>(sizeof decoded), text);
    if (produced < 0) return false;
    // Padding stands for no byte at all; an "=" anywhere else stands for a NUL.
    size_t end = static_cast<size_t>(produced);
    for (size_t k = length; k > 0 && length - k < 2 && text[k - 1] == '=' && end > 0; k--) end--;
    const char* colon = static_cast<const char*>(memchr(decoded, ':', end));
    if (!colon) return false;
    size_t userLength = static_cast<size_t>(colon - decoded);
    user->assign(decoded, userLength);
    password->assign(colon + 1, end - userLength - 1);
    explicit_bzero(decoded, sizeof decoded);
    return true;
}

bool loginAcceptable(const std::string& user, const std::string& password) {
    if (user.size() > static_cast<size_t>(kMaxLoginUser) || password.size() > static_cast<size_t>(kMaxLoginPassword))
        return false;
    if (!user.empty() && user[0] == '-') return false;
    for (unsigned char ch : user) {
        if (ch < 0x20 || ch == 0x7f) return false;
    }
    return password.find('\0') == std::string::npos;
}

void markAuthFailed(RuleEvaluation* context) {
    // A failure inside an And chain must not turn its refusal into a login request.
    if (!context->rule || context->rule->action != ACT_AND) context->authFailed = 1;
}

int32_t checkLogin(Connection* c, const char* commandTemplate, bool mayWait) {
    ServerState& server = *c->server;
    if (c->credentials.empty()) return LOGIN_REFUSED;
    const char* text = c->credentials.c_str();
    while (*text == ' ' || *text == '\t') text++;
    std::string user;
    std::string password;
    bool split = splitCredentials(server, text, &user, &password);
    bool acceptable = split && loginAcceptable(user, password);
    // The name as given, before it is checked: the access log shows who tried.
    if (acceptable && c->partner && c->partner->authUser.empty()) c->partner->authUser = user;
    if (!acceptable) {
        explicit_bzero(password.data(), password.size());
        return LOGIN_REFUSED;
    }
    std::string key = std::string(text) + commandTemplate;
    if (key.size() > kAuthKeyLimit) key.resize(kAuthKeyLimit);
    for (const LoginVerdict& verdict : c->loginVerdicts) {
        if (verdict.key == key) {
            explicit_bzero(password.data(), password.size());
            return verdict.valid ? LOGIN_VALID : LOGIN_REFUSED;
        }
    }
    int32_t now = nowSeconds();
    TableEntry* entry = tableFind(&server.authCache, key.c_str());
    if (entry && entry->stamp > now - kAuthCacheSeconds) {
        explicit_bzero(password.data(), password.size());
        return LOGIN_VALID;
    }
    // One command per login: a request for a login already being checked
    // waits for that command.
    LoginJobs& jobs = loginJobs(server);
    LoginJob* job = nullptr;
    for (auto& j : jobs.jobs) {
        if (j->key == key && j->state != JOB_DONE) job = j.get();
    }
    if (!job) {
        auto made = std::make_unique<LoginJob>();
        made->queuedMs = monotonicMs();
        made->addr = c->remoteAddr;
        made->key = key;
        made->user = user;
        made->password = password;
        made->commandTemplate = commandTemplate;
        job = made.get();
        jobs.jobs.push_back(std::move(made));
    }
    explicit_bzero(password.data(), password.size());
    if (!mayWait) {
        // This request goes on without the answer; the next ones find it.
        c->loginVerdicts.push_back({key, false});
        return LOGIN_REFUSED;
    }
    job->forWaiters = true;
    job->waiters.push_back(c);
    enterLoginWait(c);
    return LOGIN_WAITING;
}

bool authenticateUser(Connection* c, RuleEvaluation* context, RuleCondition* condition) {
    const char* commandTemplate = condition->value;
    if (!commandTemplate || !*commandTemplate) {
        logError(c->server, "err: no command for user auth\n");
        return false;
    }
    switch (checkLogin(c, commandTemplate, context->mayWait != 0)) {
    case LOGIN_VALID:
        return true;
    case LOGIN_WAITING:
        context->loginPending = 1;
        return false;
    default:
        markAuthFailed(context);
        return false;
    }
}

bool runAuthCommand(ServerState& server, const char* commandTemplate, const char* user, const char* password) {
    return runAuthCommandWithin(server, commandTemplate, user, password, kAuthCommandLimitMs);
}

bool runAuthCommandWithin(ServerState& server, const char* commandTemplate, const char* user, const char* password,
                          int32_t limitMs) {
    UniqueFd output(openOutputFile());
    pid_t child = startAuthCommand(commandTemplate, user, password, output.get());
    bool ok = child > 0 && waitForExit(child, limitMs);
    if (ok) logAuthOutput(server, output.get());
    return ok;
}

void loginWaitFds(const ServerState& server, std::vector<int>* fds) {
    fds->clear();
    if (!server.logins) return;
    for (const auto& job : server.logins->jobs) {
        if (job->state == JOB_RUNNING && job->waitFd) fds->push_back(job->waitFd.get());
    }
}

int32_t loginPollLimitMs(ServerState& server) {
    if (!server.logins || server.logins->jobs.empty()) return -1;
    int64_t now = monotonicMs();
    int64_t soonest = -1;
    auto consider = [&](int64_t at) {
        int64_t left = at < now ? 0 : at - now;
        if (soonest < 0 || left < soonest) soonest = left;
    };
    for (const auto& job : server.logins->jobs) {
        if (job->state == JOB_DONE) consider(now);
        if (job->state == JOB_RUNNING) consider(!job->waitFd ? now + 20 : job->deadlineMs);
        // One that waits for a free slot is woken by a command's end.
        if (job->state == JOB_QUEUED && slotFor(server, *job)) consider(startTime(server, *job, now));
    }
    return soonest < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(soonest, INT32_MAX));
}

void runLoginJobs(ServerState& server, std::vector<Connection*>* ready) {
    if (!server.logins) return;
    LoginJobs& jobs = *server.logins;
    int64_t now = monotonicMs();
    for (auto& job : jobs.jobs) {
        if (job->state == JOB_RUNNING) reapJob(*job, now);
    }
    for (auto& job : jobs.jobs) {
        if (job->state != JOB_QUEUED || !slotFor(server, *job) || startTime(server, *job, now) > now) continue;
        startJob(server, *job, now);
    }
    for (auto& job : jobs.jobs) {
        if (job->state == JOB_DONE) finishJob(server, *job, now, ready);
    }
    std::erase_if(jobs.jobs, [](const std::unique_ptr<LoginJob>& job) { return job->state == JOB_DONE; });
}

void forgetLoginWaiter(ServerState& server, Connection* c) {
    leaveLoginWait(c);
    if (!server.logins) return;
    for (auto& job : server.logins->jobs) std::erase(job->waiters, c);
    // A login nobody waits for any more need not be checked; one that runs
    // still fills the cache.
    std::erase_if(server.logins->jobs, [](const std::unique_ptr<LoginJob>& job) {
        return job->state == JOB_QUEUED && job->forWaiters && job->waiters.empty();
    });
}

void endLoginCommands(ServerState& server) {
    if (!server.logins) return;
    for (auto& job : server.logins->jobs) {
        if (job->state == JOB_RUNNING) killAndReap(job->pid);
        for (Connection* w : job->waiters) leaveLoginWait(w);
    }
    delete server.logins;
    server.logins = nullptr;
}

int64_t loginDelayMs(ServerState& server, const IpAddress& addr, int64_t nowMs) {
    AddressFailures* record = recentFailures(loginJobs(server), addr, nowMs);
    int64_t failures = record ? static_cast<int64_t>(record->times.size()) : 0;
    if (failures < kFreeLoginFailures) return 0;
    return std::min<int64_t>((failures - kFreeLoginFailures + 1) * 1000, kMaxLoginDelayMs);
}

void noteLoginFailure(ServerState& server, const IpAddress& addr, int64_t nowMs) {
    LoginJobs& jobs = loginJobs(server);
    // Addresses that never come back are forgotten in a sweep now and then.
    if (jobs.failures.size() >= kFailureSweepSize) {
        std::vector<IpAddress> addrs;
        for (const auto& [known, record] : jobs.failures) addrs.push_back(known);
        for (const IpAddress& known : addrs) recentFailures(jobs, known, nowMs);
    }
    recentFailures(jobs, addr, nowMs);
    jobs.failures[addr].times.push_back(nowMs);
}

void setLoginCommandLimitMs(ServerState& server, int32_t limitMs) { loginJobs(server).limitMs = limitMs; }

int32_t loginCommandsRunning(const ServerState& server) {
    if (!server.logins) return 0;
    return static_cast<int32_t>(std::count_if(server.logins->jobs.begin(), server.logins->jobs.end(),
                                              [](const auto& job) { return job->state == JOB_RUNNING; }));
}

int32_t loginCommandsQueued(const ServerState& server) {
    if (!server.logins) return 0;
    return static_cast<int32_t>(std::count_if(server.logins->jobs.begin(), server.logins->jobs.end(),
                                              [](const auto& job) { return job->state == JOB_QUEUED; }));
}

void logAuthOutput(ServerState& server, int fd) {
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return;
    UniqueFd copy(dup(fd));
    UniqueFile file(copy ? fdopen(copy.get(), "r") : nullptr);
    if (!file) return;
    copy.release();  // the stream closes it
    char line[4096];
    while (fgets(line, sizeof line, file.get())) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = '\0';
        if (n && line[n - 1] == '\r') line[--n] = '\0';
        if (n) logError(&server, "Auth command error: %s\n", line);
    }
}

}  // namespace marrowfen
