// The accounts of the serving node's command port, kept in the account file
// (program_files::kAccountIni) in the stored-password form. The serving node
// and the administration tool share these names and defaults.
#pragma once

#include <cstddef>

namespace account_defaults {

inline constexpr const char* kSection = "Service_All";
inline constexpr const char* kAdminNameKey = "Admin_name";
inline constexpr const char* kAdminPassKey = "Admin_pass";
inline constexpr const char* kGuestNameKey = "Guest_name";
inline constexpr const char* kGuestPassKey = "Guest_pass";

// An administrator name always begins with this character.
inline constexpr char kAdminNameMark = '$';
inline constexpr const char* kAdminName = "$quvsaecqeulch";
inline constexpr const char* kGuestName = "anonymous";
// The guest's password when none is stored. The administrator never falls
// back to it: a home without an account file gets a random administrator
// password instead.
inline constexpr const char* kGuestPassword = "90817263";
// Names and passwords are at most this many characters.
inline constexpr size_t kMaxAccountText = 32;

}  // namespace account_defaults
