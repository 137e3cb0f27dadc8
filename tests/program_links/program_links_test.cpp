// The programs reach the overlay core and the transfer library only through
// their shared libraries, or use neither:
// checked on what the build links them with and on the built binaries (the
// libraries each needs at run time, and the symbols compiled into it).
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rig/net_rig.h"

namespace {

// The libraries whose classes no program may compile in.
const std::vector<std::string> kInternalLibraries = {"torvanecore_internal", "torvanecore_objects", "ztp2p_internal"};
// Names of the libraries' code as it appears in a binary's symbol table.
const std::vector<std::string> kLibraryCodeMarks = {"KXNcNetCore::", "CoreEngine::",  "ztp2p::KX_ZtCore2::",
                                                    "ztp2p::ZtNetEngine", "TorvaneCore_", "TZT2_"};

std::set<std::string> SplitList(const std::string& text) {
  std::set<std::string> items;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.insert(item);
  return items;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The libraries a binary names as needed at run time.
std::set<std::string> NeededLibraries(const std::string& binary) {
  std::string listing;
  EXPECT_EQ(rig::RunProgram({"readelf", "-d", binary}, &listing), 0) << "readelf failed on " << binary;
  std::set<std::string> needed;
  for (const std::string& line : Lines(listing)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close > open) needed.insert(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

// The demangled names of the symbols a binary defines.
std::vector<std::string> DefinedSymbols(const std::string& binary) {
  std::string listing;
  EXPECT_EQ(rig::RunProgram({"nm", "-C", "--defined-only", binary}, &listing), 0) << "nm failed on " << binary;
  return Lines(listing);
}

struct ProgramCase {
  const char* name;
  std::string binary;
  std::string links;       // the build's link closure, comma-separated
  const char* own_mark;    // a symbol of the program's own code
  bool uses_core;          // links libTorvaneCore.so
  bool uses_transfers;     // links libZtp2p.so
};

// Names the case in test output.
void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class ProgramLinks : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramLinks, LinksTheLibrariesOnlyThroughTheirSharedLibraries) {
  const ProgramCase& c = GetParam();
  const std::set<std::string> links = SplitList(c.links);
  ASSERT_FALSE(links.empty()) << c.name << ": the build named no libraries";
  for (const std::string& internal : kInternalLibraries)
    EXPECT_EQ(links.count(internal), 0u) << c.name << " links " << internal;
  const std::set<std::string> needed = NeededLibraries(c.binary);
  const struct {
    const char* target;
    const char* file;
    bool used;
  } shared_libraries[] = {{"TorvaneCore", "libTorvaneCore.so", c.uses_core},
                          {"Ztp2p", "libZtp2p.so", c.uses_transfers}};
  for (const auto& shared : shared_libraries) {
    EXPECT_EQ(links.count(shared.target), shared.used ? 1u : 0u) << c.name << " and " << shared.target;
    EXPECT_EQ(needed.count(shared.file), shared.used ? 1u : 0u) << c.name << " and " << shared.file;
  }

  // The symbol table is read only when it holds the program's own code (an
  // unstripped binary), so that an empty table cannot pass.
  const std::vector<std::string> symbols = DefinedSymbols(c.binary);
  bool own_code = false;
  for (const std::string& line : symbols) {
    own_code = own_code || line.find(c.own_mark) != std::string::npos;
    for (const std::string& mark : kLibraryCodeMarks)
      EXPECT_EQ(line.find(mark), std::string::npos) << c.name << " holds library code: " << line;
  }
  EXPECT_TRUE(own_code) << c.name << ": no symbol of " << c.own_mark;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramLinks,
    ::testing::Values(ProgramCase{"Nimbsvr", NIMBSVR_PATH, NIMBSVR_LINKS, "NimbServer::", true, true},
                      ProgramCase{"TorvaneAuth", TORVANEAUTH_PATH, TORVANEAUTH_LINKS, "AuthServer::", false, false},
                      ProgramCase{"TRCmd", TRCMD_PATH, TRCMD_LINKS, "CTRCmdDlg::", false, false},
                      // The served-file processing hashes through the transfer
                      // library; the tool runs no overlay core.
                      ProgramCase{"TorvaneAdmin", TORVANEADMIN_PATH, TORVANEADMIN_LINKS, "CTorvaneAdminDlg::", false,
                                  true},
                      ProgramCase{"TorvaneP2p", TORVANEP2P_PATH, TORVANEP2P_LINKS, "CTorvaneP2pDlg::", true, true}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
