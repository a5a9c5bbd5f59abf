/*
 * Gives log tests a private directory and a new server record per test. SetUp enters the directory
 * before it creates the record, and TearDown closes both logs while the record still exists and
 * the directory is still current. The record itself goes away later, with the fixture object. The
 * file helpers take names relative to that directory.
 */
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

#include "admin/access_log.h"
#include "admin/error_log.h"
#include "records/server_state.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

// Runs each test inside a fresh temporary directory (the logs are named
// relative to the working directory) with a zeroed server record.
class LogDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(workDir_.enter("admin"));
        server = std::make_unique<ServerState>();
        server->accessLogName = "access.log";
        server->maxLogFileSize = 5000000;
        server->maxLogRotate = 5;
    }

    void TearDown() override {
        closeAccessLog(*server);
        closeErrorLog(*server);
        workDir_.leave();
    }

    static std::string readFile(const std::string& name) { return unit_support::readFile(name); }

    static void writeFile(const std::string& name, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, so the text is on file
        // before the next line of a test runs. A file already there is replaced.
        std::ofstream(name, std::ios::binary) << text;
    }

    static bool exists(const std::string& name) { return unit_support::exists(name); }

    std::unique_ptr<ServerState> server;

private:
    unit_support::TempWorkDir workDir_;
};

}  // namespace marrowfen
