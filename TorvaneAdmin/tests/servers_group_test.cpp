// The servers' shared group: the serving node, run as the fixed service user
// and group that its unit and sysusers entry name, makes a status block that
// a member of that group reads and that anyone outside it is refused; the
// tool's systemd install makes that user and group.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TorvaneAdmin/service_control.h"
#include "TorvaneAdmin/status_blocks.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "base/Jq_WinMapFile.h"
#include "base/NimbStatusBlock.h"

namespace {

namespace fs = std::filesystem;
using namespace admin_test;

// Ids no account on the machine uses, standing in for the ones sysusers
// picks: the service user and the servers' group.
constexpr uid_t kServiceUser = 4243;
constexpr gid_t kServersGroup = 4242;

// The ":" separated fields of the line of `name` in a passwd or group file.
std::vector<std::string> EntryFields(const std::string& file, const std::string& name) {
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    return fields;
  }
  return {};
}

std::string Access(BlockAccess access) { return std::to_string(static_cast<int>(access)) + ":"; }

// The node's service form, run as the service user with the servers' group
// as its only group, as systemd runs the shipped unit.
pid_t StartNodeAsServiceUser(const std::string& home) {
  const pid_t child = fork();
  if (child != 0) return child;
  const char* argv[] = {NIMBSVR_PATH, "--home", home.c_str(), nullptr};
  if (setgroups(0, nullptr) != 0 || setgid(kServersGroup) != 0 || setuid(kServiceUser) != 0) _exit(126);
  execv(argv[0], const_cast<char* const*>(argv));
  _exit(127);
}

bool StopNode(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return ended;
}

TEST(ServersGroup, NodeBlockIsReadByAMemberOfTheServersGroupAndRefusedToOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the node as another user";
  std::string why;
  if (!IsolateFromOtherTests(&why)) GTEST_SKIP() << why;
  // The unit gives the node the right to bind its command port; here the
  // private network namespace lets any user bind low ports instead.
  std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "0\n";
  TempFolder folder("admin_servers_group");
  const fs::path home = folder.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kServiceUser, kServersGroup), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);

  const pid_t node = StartNodeAsServiceUser(home.string() + "/");
  const StatusBlockPlace place{kNimbStatusBlockName, kNimbStatusBlockBytes, kServiceUser};
  const bool up = WaitFor([&] {
    const StatusBlockCopy copy = ReadStatusBlock(place);
    return copy.access == BlockAccess::kOpened && copy.words[0] == kNimbStatusVersion;
  }, std::chrono::seconds(60));
  struct stat block {};
  const bool block_seen = stat(("/dev/shm" + Jq_WinMapFile::PosixName(kNimbStatusBlockName)).c_str(), &block) == 0;
  const std::string member = ReadAsNobody(place, {kServersGroup});
  const std::string outside = ReadAsNobody(place, {});
  const std::string other_group = ReadAsNobody(place, {kServersGroup + 1});
  EXPECT_TRUE(StopNode(node)) << "the node did not stop on SIGTERM";

  ASSERT_TRUE(up) << "the node made no status block";
  ASSERT_TRUE(block_seen);
  EXPECT_EQ(block.st_uid, kServiceUser);
  EXPECT_EQ(block.st_gid, kServersGroup) << "the block does not carry the service's group";
  EXPECT_EQ(block.st_mode & 0777, kStatusBlockMode);
  EXPECT_EQ(member, Access(BlockAccess::kOpened)) << "a member of the servers' group could not read the block";
  EXPECT_EQ(outside.substr(0, 2), Access(BlockAccess::kNotInGroup)) << outside;
  EXPECT_EQ(other_group.substr(0, 2), Access(BlockAccess::kNotInGroup)) << other_group;
}

TEST(ServersGroup, SystemdInstallMakesTheServiceUsersInTheServersGroup) {
  TempFolder folder("admin_sysusers");
  const fs::path root = folder.path() / "root";
  fs::create_directories(root / "etc/systemd/system");
  auto control = MakeSystemdServiceControl(SystemdSetup{root.string()});
  for (const ServiceDefinition& service : {NimbServiceDefinition("/usr/local/bin/"),
                                           AuthServiceDefinition("/usr/local/bin/")}) {
    const ServiceCallResult result = control->InstallServiceByName(service, false);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    const std::string unit = ReadFile(root / "etc/systemd/system" / (service.unit_name + ".service"));
    EXPECT_NE(unit.find("\nUser=" + service.unit_name + "\nGroup=torvane\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("DynamicUser=yes"), std::string::npos) << "a dynamic user's group admits no operator";
    EXPECT_TRUE(fs::exists(root / "etc/sysusers.d" / (service.unit_name + ".conf")));
  }
  // Both users exist with the one group as their primary group.
  const std::vector<std::string> group = EntryFields(ReadFile(root / "etc/group"), "torvane");
  ASSERT_GE(group.size(), 3u) << "no group torvane";
  for (const char* user : {"nimbsvr", "torvaneauth"}) {
    const std::vector<std::string> entry = EntryFields(ReadFile(root / "etc/passwd"), user);
    ASSERT_EQ(entry.size(), 7u) << "no user " << user;
    EXPECT_EQ(entry[3], group[2]) << user << " is not in the servers' group";
    EXPECT_EQ(entry[5], std::string("/var/lib/") + user);
  }
}

}  // namespace
