#pragma once
// Runs the q3 program as a user would, in a temporary folder of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace q3::test {

struct Run {
    int status;       // exit code; -1 when the program died from a signal
    std::string out;  // standard output and standard error together
};

// `program` is a program of the build folder (q3, q3songc).
inline Run runProgram(const std::string& program, const std::string& args) {
    const std::string cmd = std::string(Q3_BINARY_DIR) + "/" + program + " " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline Run runQ3(const std::string& args) { return runProgram("q3", args); }

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("q3test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace q3::test
