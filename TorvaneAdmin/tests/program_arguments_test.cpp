// The tool's command line: no argument opens the window, --supervise runs
// the supervisor; --help prints the usage and ends with 0, anything else
// prints it with the argument and ends with 2, before any window opens.
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

TEST(AdminProgram, HelpAndUnknownArgumentsEndBeforeAnyWindow) {
  const struct {
    const char* args;
    int exit_code;
    const char* also_shown;
  } cases[] = {{"--help", 0, ""},
                 {"-h", 0, ""},
                 {"--bogus", 2, "argument: --bogus\n"},
                 {"x", 2, "argument: x\n"},
                 {"--help extra", 2, "argument: --help\n"}};
  for (const auto& c : cases) {
    // No display: a program that went on to open its window would fail
    // differently.
    const std::string command = std::string("DISPLAY= WAYLAND_DISPLAY= '") + TORVANEADMIN_PATH + "' " + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.args << "\n" << output;
    EXPECT_NE(output.find("usage: TorvaneAdmin "), std::string::npos) << c.args << "\n" << output;
    EXPECT_NE(output.find("--supervise"), std::string::npos) << "the supervisor form is not named\n" << output;
    EXPECT_NE(output.find(c.also_shown), std::string::npos) << output;
  }
}

}  // namespace
