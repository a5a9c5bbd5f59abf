#pragma once
// Test support shared by the unit test programs: a fresh temporary working
// directory for one test, and small whole-file and stream readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace unit_support {

// Moves into a fresh directory below /tmp for one test and back out after
// it; the code under test names its files relative to the working directory.
class TempWorkDir {
public:
    // Call as ASSERT_NO_FATAL_FAILURE(dir.enter("cache")) from SetUp.
    void enter(const char* purpose) {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previousDir_ = cwd;
        std::string pattern = std::string("/tmp/marrowfen-") + purpose + "-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(pattern.c_str()), 0);
    }

    void leave() {
        if (chdir(previousDir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previousDir_;
        std::filesystem::remove_all(dir_);
    }

private:
    std::string previousDir_;
    std::string dir_;
};

inline std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string& name) { return std::filesystem::exists(name); }

// Everything written to the stream so far, for an error log kept in a tmpfile.
inline std::string streamText(FILE* stream) {
    fflush(stream);
    std::string text;
    rewind(stream);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
    return text;
}

}  // namespace unit_support
