#pragma once
// The project's home base (homebase/) served by PHP's built-in web server
// on 127.0.0.<hostByte>, its members database in a temporary directory or
// on a PostgresCluster.
#include <sys/types.h>

#include <map>
#include <string>

#include "e2e/support/harness.h"

namespace e2e {

struct HttpReply {
    int status = 0;  // 0 when no status line arrived
    std::string head;
    std::string body;
};

class HomeBase {
public:
    explicit HomeBase(int hostByte = 2);
    ~HomeBase();
    HomeBase(const HomeBase&) = delete;
    HomeBase& operator=(const HomeBase&) = delete;

    // A HOMEBASE_* setting for the next start.
    void set(const std::string& name, const std::string& value) { settings_[name] = value; }
    // Runs homebase/bin/create-database.php with the settings, for the
    // SQLite file in dir() unless HOMEBASE_DATABASE names another database.
    bool createDatabase();
    // Starts the server (on the same port as before, after a stop) and waits
    // until it accepts. False when it exited or never accepted.
    bool start();
    // Ends the server and its workers.
    void stop();

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // "http://<address>:<port>", the members' anonProxyHomeBase.
    std::string prefix() const;
    std::string databasePath() const { return dir_ + "/members.sqlite"; }
    const std::string& dir() const { return dir_; }
    // What the server wrote on standard error, every start included.
    std::string log() const;
    bool waitForLog(const std::string& text, Millis timeout = 10s) const;

    // A GET of the path (with its query) sent from fromAddr.
    HttpReply get(const std::string& target, const std::string& fromAddr = "127.0.0.1",
                  const std::string& method = "GET", Millis timeout = 30s) const;
    // The page of status.php.
    std::string statusPage() const { return get("/status.php").body; }

private:
    std::string address_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::map<std::string, std::string> settings_;
};

// A PostgreSQL server of its own (tests/support/postgres-cluster.sh) on a
// Unix socket in a temporary directory, gone with the object or, should the
// test die, soon after it.
class PostgresCluster {
public:
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    bool running() const { return !password_.empty(); }
    // What start() failed with.
    const std::string& error() const { return error_; }
    // "pgsql:host=<socket dir>;dbname=postgres"
    std::string dsn() const { return "pgsql:host=" + dir_ + ";dbname=postgres"; }
    // HOMEBASE_DATABASE and its login for this server.
    void configure(HomeBase& home) const;

private:
    std::string dir_;
    std::string password_;
    std::string error_;
};

}  // namespace e2e
