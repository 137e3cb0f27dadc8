// The authentication server's login guard on its own: what a check and a
// success cost with empty tables and with full ones. Each login is a new
// (address, account) pair from an address of its own, as a member at a new
// address: a check that spends one of the account's budget, then the
// success that gives it back and remembers the address. The full tables
// are made first as an attack and a busy campus would make them: 100,000
// made-up names with wrong passwords from 1,024 addresses (the failure and
// budget tables), and more successes than the own-address table holds.
// The members logged in once before from addresses of their own.
//
//   auth_login_guard [logins=20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TorvaneAuth/LoginGuard.h"

namespace {

// The process's resident memory in MB.
double ResidentMb() {
  long pages = 0;
  long resident = 0;
  if (FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return static_cast<double>(resident) * 4096 / 1e6;
}

using Clock = std::chrono::steady_clock;

Endpoint Address(uint32_t base, uint32_t i) { return Endpoint::V4(base + i, 1); }

// Nanoseconds per check and success of `logins` new pairs from `now` on.
double TimeLogins(LoginGuard& guard, uint32_t base, uint32_t logins, int64_t now, const std::vector<std::string>& names) {
  std::string line;
  uint32_t judged = 0;
  const auto start = Clock::now();
  for (uint32_t i = 0; i < logins; ++i) {
    const Endpoint from = Address(base, i);
    const std::string& account = names[i % names.size()];
    if (guard.Check(from, account, now + i / 5000, &line) == LoginGuard::Decision::kJudge) {
      ++judged;
      guard.Succeeded(from, account, now + i / 5000);
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / logins;
  if (judged != logins) std::printf("  (%u of %u logins were refused)\n", logins - judged, logins);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t logins = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  std::vector<std::string> members;
  for (int i = 0; i < 1000; ++i) members.push_back("member" + std::to_string(i));

  std::string line;
  const auto known = [&](LoginGuard& guard) {
    for (uint32_t i = 0; i < members.size(); ++i) {
      guard.Check(Address(0x09000000, i), members[i], 90000, &line);
      guard.Succeeded(Address(0x09000000, i), members[i], 90000);
    }
  };
  const double start_mb = ResidentMb();
  // Filled as an attack and a busy campus fill it.
  LoginGuard full;
  const double made_mb = ResidentMb();
  known(full);
  int64_t now = 100000;
  const auto fill_start = Clock::now();
  for (uint32_t i = 0; i < 100000; ++i) {
    const Endpoint from = Address(0x0B000000, i % 1024);
    const std::string name = "made-up" + std::to_string(i);
    if (full.Check(from, name, now, &line) == LoginGuard::Decision::kJudge) full.Failed(from, name, now, &line);
  }
  TimeLogins(full, 0x0C000000, static_cast<uint32_t>(LoginGuard::kMostRecords + 1000), now, members);
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
  now += 30;
  const LoginGuard::Sizes sizes = full.TableSizes();
  const double full_mb = ResidentMb();

  // Rounds of each, in turn, so that the machine's load falls on both
  // alike; a few thousand logins keep the empty tables nearly empty.
  const uint32_t few = 5000;
  const int rounds = 9;
  std::vector<double> empty_ns;
  std::vector<double> full_ns;
  for (int round = 0; round < rounds; ++round) {
    LoginGuard empty;
    known(empty);
    empty_ns.push_back(TimeLogins(empty, 0x0A000000, few, 100000, members));
    full_ns.push_back(TimeLogins(full, 0x0D000000 + round * logins, logins, now, members));
    now += logins / 5000;
  }
  std::sort(empty_ns.begin(), empty_ns.end());
  std::sort(full_ns.begin(), full_ns.end());
  const LoginGuard::Sizes after = full.TableSizes();

  std::printf("login guard, check and success of a new (address, account) pair\n");
  std::printf("  empty tables: %.0f ns a login, median of %d rounds of %u logins\n", empty_ns[rounds / 2], rounds,
              few);
  std::printf("  full tables:  %.0f ns a login, median of %d rounds of %u logins (before them %zu failure records, "
              "%zu own addresses, %zu budgets of which %zu of unowned accounts; after them %zu own addresses; "
              "filled in %.1f s)\n",
              full_ns[rounds / 2], rounds, logins, sizes.failures, sizes.own, sizes.budgets, sizes.new_accounts,
              after.own, fill_s);
  std::printf("  full / empty speed: %.2fx\n", empty_ns[rounds / 2] / full_ns[rounds / 2]);
  std::printf("  resident memory: %.0f MB before the guard, %.0f MB with its tables empty, %.0f MB full\n", start_mb,
              made_mb, full_mb);
  return 0;
}
