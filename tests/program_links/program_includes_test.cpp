// Each program's own code (its tests aside) includes only its own folder,
// the shared library folders, base/, platform/, the window layer and the
// public headers of the overlay core and the transfer library: never another
// program's folder, a library's private headers or the test, fuzz and bench
// trees. Checked on the sources themselves, so that code one program takes
// from another shows up as soon as it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kPrograms = {"TorvaneP2p", "TRCmd", "TorvaneAdmin", "Nimbsvr", "TorvaneAuth"};
// Libraries whose headers outside include/ are their own business.
constexpr std::array<std::string_view, 2> kLibraries = {"TorvaneCore", "Ztp2p"};
constexpr std::array<std::string_view, 3> kNeverIncluded = {"tests", "fuzz", "bench"};

template <size_t N>
bool Holds(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Why `program`'s own code may not include `path` (a quoted include, as
// written), or empty when it may.
std::string RefusalOf(std::string_view program, std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {};  // beside the including file
  const std::string_view top = path.substr(0, slash);
  if (top == program) return {};
  if (Holds(kPrograms, top)) return "another program's folder";
  if (Holds(kLibraries, top) && path.substr(slash + 1).rfind("include/", 0) != 0) return "a library's private header";
  if (Holds(kNeverIncluded, top)) return "test, fuzz or bench code";
  return {};
}

// The quoted include on a line, or empty.
std::string_view QuotedInclude(std::string_view line) {
  const size_t hash = line.find_first_not_of(" \t");
  if (hash == std::string_view::npos || line[hash] != '#') return {};
  const size_t word = line.find_first_not_of(" \t", hash + 1);
  if (word == std::string_view::npos || line.compare(word, 7, "include") != 0) return {};
  const size_t open = line.find('"', word + 7);
  if (open == std::string_view::npos || line.find_first_not_of(" \t", word + 7) != open) return {};
  const size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

bool IsSourceFile(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".c";
}

TEST(ProgramIncludes, TheRuleTellsOwnSharedAndPublicFromForeignCode) {
  const struct {
    std::string_view program, path;
    bool allowed;
  } cases[] = {
      {"Nimbsvr", "Nimbsvr/NimbServer.h", true},
      {"Nimbsvr", "base/KX_IniRW.h", true},
      {"Nimbsvr", "platform/clock.h", true},
      {"TorvaneAdmin", "window_layer/window_ids.h", true},
      {"TorvaneAdmin", "served_list/nimb_list_file.h", true},
      {"TorvaneP2p", "TorvaneCore/include/torvane_core.h", true},
      {"TorvaneP2p", "Ztp2p/include/ztp2p.h", true},
      {"TorvaneP2p", "local_header.h", true},
      {"Nimbsvr", "TorvaneP2p/engine/peer_commands.h", false},
      {"TorvaneAdmin", "TorvaneAuth/AuthConfig.h", false},
      {"TorvaneP2p", "Ztp2p/zt_link.h", false},
      {"Nimbsvr", "TorvaneCore/CoreEngine.h", false},
      {"TorvaneAuth", "tests/rig/net_rig.h", false},
      {"TRCmd", "fuzz/fuzz_support.h", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RefusalOf(c.program, c.path).empty(), c.allowed) << c.program << " including " << c.path;

  EXPECT_EQ(QuotedInclude("#include \"base/a.h\""), "base/a.h");
  EXPECT_EQ(QuotedInclude("  #  include \"base/a.h\"  // why"), "base/a.h");
  EXPECT_EQ(QuotedInclude("#include <vector>"), "");
  EXPECT_EQ(QuotedInclude("// #include \"TorvaneP2p/a.h\""), "");
  EXPECT_EQ(QuotedInclude("#define X \"TorvaneP2p/a.h\""), "");
}

TEST(ProgramIncludes, NoProgramIncludesAnotherProgramOrALibrarysPrivateHeaders) {
  const fs::path top = TORVANE_SOURCE_DIR;
  std::vector<std::string> refused;
  for (std::string_view program : kPrograms) {
    const fs::path folder = top / program;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    size_t files = 0, includes = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "tests") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !IsSourceFile(it->path())) continue;
      ++files;
      std::ifstream in(it->path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string_view path = QuotedInclude(line);
        if (path.empty()) continue;
        ++includes;
        const std::string why = RefusalOf(program, path);
        if (!why.empty())
          refused.push_back(fs::relative(it->path(), top).string() + ":" + std::to_string(number) + " includes " +
                            std::string(path) + " (" + why + ")");
      }
    }
    // A program whose sources were not found would pass unseen.
    EXPECT_GT(files, 0u) << program;
    EXPECT_GT(includes, 0u) << program;
  }
  std::string listing;
  for (const std::string& line : refused) listing += "\n  " + line;
  EXPECT_TRUE(refused.empty()) << refused.size() << " includes reach outside what a program may use:" << listing;
}

}  // namespace
