// The TRCmd program's command line: it takes no arguments. --help prints the
// usage and ends with 0; anything else prints the usage and ends with 2,
// before any window opens.
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

TEST(TRCmdProgram, HelpAndUnknownArgumentsEndBeforeAnyWindow) {
  struct Case {
    const char* args;
    int exit_code;
  };
  const Case cases[] = {{"--help", 0}, {"-h", 0}, {"--bogus", 2}, {"x", 2}, {"--help extra", 2}};
  for (const Case& c : cases) {
    // No display: a program that went on to open its window would fail
    // differently.
    const std::string command = std::string("DISPLAY= WAYLAND_DISPLAY= '") + TRCMD_PATH + "' " + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.args << "\n" << output;
    EXPECT_NE(output.find("usage: TRCmd "), std::string::npos) << c.args << "\n" << output;
  }
}

}  // namespace
