#pragma once
// A fresh temporary working directory for the life of the object; the
// server names its files relative to the working directory.
#include <gtest/gtest.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class ScopedWorkDir {
public:
    ScopedWorkDir() {
        char templ[] = "/tmp/core-unit-XXXXXX";
        if (mkdtemp(templ)) dir_ = templ;
        EXPECT_FALSE(dir_.empty());
        EXPECT_EQ(getcwd(oldDir_, sizeof oldDir_), oldDir_);
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    ~ScopedWorkDir() {
        EXPECT_EQ(chdir(oldDir_), 0);
        nftw(dir_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
             FTW_DEPTH | FTW_PHYS);
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

private:
    std::string dir_;
    char oldDir_[4096] = {};
};
