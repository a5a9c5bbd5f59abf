// Process entry: find the program directory, read the command line, build
// the server record, read the configuration, then run or answer the mode.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "access/config.h"
#include "access/user_auth.h"
#include "admin/error_log.h"
#include "base/clock.h"
#include "base/helpers.h"
#include "base/number_parse.h"
#include "core/event_loop.h"
#include "core/startup.h"
#include "core/workers.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// Caught rather than ignored: a write to a vanished peer then fails with an
// error that the writer reports, and the process lives on.
void ignoreBrokenPipe(int) {}

void enterProgramDir(const char* argv0) {
    char path[4096];
    copyBounded(path, argv0 ? argv0 : "", 4095);
    for (size_t i = strlen(path); i > 0; i--) {
        if (path[i - 1] == '/' || path[i - 1] == '\\') {
            path[i - 1] = 0;
            if (chdir(i > 1 ? path : "/") != 0) {
                // Ignored: the files below then report their own failures.
            }
            break;
        }
    }
}

void printUsage() {
    printf(
        "usage: marrowfen [-run] [-shutdown | -testConfig | -test] [port]\n"
        "\n"
        "  (no option)   run the server in the foreground\n"
        "  -run          detach and run in the background\n"
        "  -shutdown     ask the server running on the port to stop\n"
        "  -testConfig   check cache/config.php: its problems on standard output,\n"
        "                status 1 when it has any\n"
        "  -test         end at once with status 0\n"
        "  -h, --help    this text\n"
        "  -v, --version the version\n"
        "  port          listen on this port instead of the configured one\n"
        "\n"
        "The program directory is the binary's own: the server works in its\n"
        "cache/ subdirectory (config.php, startWanted.txt, the logs, the cache).\n"
        "SIGHUP reads config.php again and reopens the logs, SIGUSR1 reopens the\n"
        "logs, SIGTERM and SIGINT stop the server.\n");
}

// Every message to standard output; any message, or no file, is status 1.
int testConfiguration(ServerState& server) {
    char* text = nullptr;
    size_t size = 0;
    FILE* messages = open_memstream(&text, &size);
    server.errorLog = messages ? messages : stdout;
    struct stat status {};
    if (stat(server.configFile, &status) != 0) {
        logError(&server, "Cannot find config file: %s, %s\n", server.configFile, errnoText());
    } else {
        readConfig(server);
    }
    server.errorLog = nullptr;
    if (!messages) return 1;
    fclose(messages);
    fwrite(text, 1, size, stdout);
    fflush(stdout);
    free(text);
    return size > 0 ? 1 : 0;
}

}  // namespace

}  // namespace marrowfen

using namespace marrowfen;

int main(int argc, char** argv) {
    enterProgramDir(argc > 0 ? argv[0] : nullptr);

    int portOverride = -1;
    bool shutdownMode = false;
    bool testConfigMode = false;
    bool detached = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "-run") == 0) {
            pid_t pid = fork();
            if (pid != 0) return 0;  // parent, or the fork failed
            detached = true;
            // Standard output goes away; /dev/null keeps descriptor 1 taken so
            // that no socket opened later can end up behind it.
            if (!freopen("/dev/null", "w", stdout)) fclose(stdout);
        } else if (strcmp(arg, "-shutdown") == 0) {
            shutdownMode = true;
        } else if (strcmp(arg, "-test") == 0) {
            return 0;
        } else if (strcmp(arg, "-testConfig") == 0) {
            testConfigMode = true;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printUsage();
            return 0;
        } else if (strcmp(arg, "-v") == 0 || strcmp(arg, "--version") == 0) {
            printf("marrowfen %s\n", MARROWFEN_VERSION);
            return 0;
        } else if (arg[0] == '-') {
            fprintf(stderr, "Unknown option: %s\n", arg);
            return 1;
        } else if (portOverride == -1) {
            // A port past 16 bits would wrap round to another one.
            NumberRead port = readDecimal(arg, 65535);
            if (!numberFits(port) || *port.end != '\0' || port.value == 0) {
                fprintf(stderr, "Bad port number: %s\n", arg);
                return 1;
            }
            portOverride = static_cast<int>(port.value);
        }
    }

    // Before anything reads the time.
    if (const char* problem = nullptr; !Clock::attachFromEnvironment(&problem) && problem) {
        fprintf(stderr, "MARROWFEN_TEST_CLOCK %s: the real time is used\n", problem);
    }
    initBase64();
    SSL_load_error_strings();
    SSL_library_init();
    signal(SIGPIPE, ignoreBrokenPipe);

    // Without its working directory the server would read and write beside
    // the binary and fail without a word.
    struct stat cacheDir {};
    if (stat("cache", &cacheDir) != 0 || !S_ISDIR(cacheDir.st_mode)) {
        char here[4096];
        fprintf(stderr, "No working directory %s/cache: create it and put config.php there\n",
                getcwd(here, sizeof here) ? here : ".");
        return 1;
    }

    // Lives for the whole process; held here until the very end.
    // The checks and the stop request leave the log of a running server alone.
    static ServerState* server = createServerState(!testConfigMode && !shutdownMode);
    if (detached) server->serverFlags |= SF_DETACHED;
    server->configFile = "config.php";
    server->accessLogName = "access.log";
    mkdir("data", 0770);

    if (testConfigMode) return testConfiguration(*server);

    if (!checkConfig(*server, Clock::seconds())) {
        // An unattended start (a unit, a script) shows why on its terminal.
        if (server->errorLog) fputs(server->configProblem, stderr);
        return 1;
    }
    if (portOverride != -1) server->port = portOverride;

    if (shutdownMode) return requestShutdown(*server) ? 0 : 1;

    struct stat st {};
    if (stat("./startWanted.txt", &st) != 0) {
        fprintf(stderr,
                "someone is trying to start when we haven't been told to by the web server, 'touch "
                "cache/startWanted.txt' to force a start.\n");
        return 0;
    }
    return (server->workers > 1 ? runWorkers(*server) : runServer(*server)) ? 0 : 1;
}
