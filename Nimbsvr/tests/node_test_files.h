// Small file helpers of the serving node's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/account_defaults.h"
#include "base/program_files.h"
#include "base/stored_password.h"

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The node's account file in `home` with a known administrator and the
// default guest, every text in its stored form.
inline void WriteAccountFile(const std::filesystem::path& home, const char* admin_name, const char* admin_pass) {
  using namespace account_defaults;
  std::ofstream(home / program_files::kAccountIni)
      << "[" << kSection << "]\n"
      << kAdminNameKey << "=" << ScrambleStoredPassword(admin_name) << "\n"
      << kAdminPassKey << "=" << ScrambleStoredPassword(admin_pass) << "\n"
      << kGuestNameKey << "=" << ScrambleStoredPassword(kGuestName) << "\n"
      << kGuestPassKey << "=" << ScrambleStoredPassword(kGuestPassword) << "\n";
}
