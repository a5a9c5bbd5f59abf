#pragma once
// Test support shared by the unit test programs: fresh temporary
// directories (the one place that makes them), and small whole-file and
// stream readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace marrowfen {

namespace unit_support {

// A fresh directory "/tmp/marrowfen-<purpose>-XXXXXX" for the life of the
// object, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& purpose) {
        std::string pattern = "/tmp/marrowfen-" + purpose + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
        else
            ADD_FAILURE() << "cannot make " << pattern << ": " << strerror(errno);
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A TempDir that is the working directory for the life of the object: the
// code under test names its files relative to the working directory.
class ScopedWorkDir {
public:
    explicit ScopedWorkDir(const std::string& purpose) : dir_(purpose) {
        previous_ = std::filesystem::current_path().string();
        if (dir_.path().empty() || chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_.path();
    }
    ~ScopedWorkDir() {
        if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;  // removed after the destructor went back
    std::string previous_;
};

// The same for fixtures that enter in SetUp and leave in TearDown.
class TempWorkDir {
public:
    // Call as ASSERT_NO_FATAL_FAILURE(dir.enter("cache")) from SetUp.
    void enter(const char* purpose) {
        dir_ = std::make_unique<ScopedWorkDir>(purpose);
        ASSERT_FALSE(dir_->path().empty());
    }
    void leave() { dir_.reset(); }
    std::string path() const { return dir_ ? dir_->path() : ""; }

private:
    std::unique_ptr<ScopedWorkDir> dir_;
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

}  // namespace marrowfen
