// The TorvaneP2p program's command line as a user meets it: --help prints the
// usage and ends with 0, arguments it does not know print the usage and end
// with 2, and neither opens a window nor makes the data folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file_helpers.h"
#include "tests/rig/net_rig.h"

namespace {

namespace fs = std::filesystem;

TEST(ClientProgramArguments, HelpAndUnknownArgumentsEndBeforeAnythingIsMade) {
  std::string program;
  GetProgramDirectory(program);
  program += "/TorvaneP2p";
  const fs::path user = fs::temp_directory_path() / ("client_arguments_" + std::to_string(getpid()));
  fs::remove_all(user);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"--help"}, 0}, {{"1", "zt:abcdefghij", "-h"}, 0}, {{"--bogus"}, 2},
      {{"x"}, 2},      {{"2", "zt:abcdefghij"}, 2},       {{"1"}, 2},
      {{"1", "zt:abcdefghij", "extra"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + user.string(), "DISPLAY=", program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(rig::RunProgram(argv, &output), c.exit_code) << c.args[0] << "\n" << output;
    EXPECT_NE(output.find("usage: TorvaneP2p "), std::string::npos) << c.args[0] << "\n" << output;
    EXPECT_FALSE(fs::exists(user)) << c.args[0] << ": the data folder was made";
  }
}

}  // namespace
