/*
 * Runs the built fake-hub program as a child process and checks its contract from outside. Two
 * pipes replace the child's standard input and output: the port comes back through one, and
 * closing the other asks the program to end. In between, one HTTP request shows that the script
 * file was applied.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "HttpGet.h"

namespace fs = std::filesystem;

namespace {

// The program prints its port first, serves, and ends when its standard input closes.
TEST(FakeHubProgram, PrintsThePortServesAndStopsAtEndOfInput)
{
    std::string pattern = (fs::temp_directory_path() / "fake-hub-program.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "org" / "m");
    // These temporary streams close at the end of their statements, so both files are complete
    // before the child starts.
    std::ofstream(root / "org" / "m" / "config.json") << "{}";
    std::ofstream(root / "script.json") << R"({"org/m": {"tags": ["mlx"]}})";

    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its copy of input's write end, or it would never see end of input.
    // _exit skips the parent's exit handlers if execl fails.
    if (child == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::close(input[1]);
        ::close(output[0]);
        const std::string scriptPath = (root / "script.json").string();
        ::execl(FAKE_HUB_PROGRAM, FAKE_HUB_PROGRAM, root.c_str(), "--script", scriptPath.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    FILE* out = ::fdopen(output[0], "r");
    char line[64] = {};
    // Blocks until the port line arrives. As the parent has closed its own write end, a child that
    // dies early gives null here instead of a hang.
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    const int port = std::atoi(line);
    EXPECT_GT(port, 0);

    const auto reply =
        fakehubtest::request("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/models/org/m");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("tags":["mlx"])"), std::string::npos) << reply.body;

    ::close(input[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::fclose(out);
    fs::remove_all(root);
}

} // namespace
