#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "admin/error_log.h"
#include "core/server_state.h"

// Runs each test inside a fresh temporary directory (the logs are named
// relative to the working directory) with a zeroed server record.
class LogDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previousDir_ = cwd;
        char pattern[] = "/tmp/marrowfen-admin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(pattern), 0);
        server = std::make_unique<ServerState>();
        server->accessLogName = "access.log";
        server->maxLogFileSize = 5000000;
        server->maxLogRotate = 5;
    }

    void TearDown() override {
        closeAccessLog(*server);
        closeErrorLog(*server);
        if (chdir(previousDir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previousDir_;
        std::filesystem::remove_all(dir_);
    }

    static std::string readFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }

    static bool exists(const std::string& name) { return std::filesystem::exists(name); }

    std::unique_ptr<ServerState> server;

private:
    std::string previousDir_;
    std::string dir_;
};
