// The names of the files the server programs and the administration tool keep
// in a program's home folder, in one spelling for every program that reads or
// writes them. Linux file names are case-sensitive, so each name is written
// once here ("Config/..." throughout) with "/" between folders; every path is
// the home folder (ending in "/") followed by one of these names.
#pragma once

#include <string>

namespace program_files {

// ---- Shared by the serving node, the authentication server and the tool ----
inline constexpr const char* kConfigFolder = "Config/";
inline constexpr const char* kLogFolder = "Log/";
// The private network's keys.
inline constexpr const char* kKeyIni = "Config/torvanekey.ini";

// ---- Serving node ----
inline constexpr const char* kServerIni = "Config/server.ini";
// The overlay core's settings, with a few values the node reads itself.
inline constexpr const char* kCoreIni = "Config/torvane.ini";
// The administrator and guest accounts of the command port.
inline constexpr const char* kAccountIni = "Config/rootuser.ini";
// The served-file list, its backup while the tool replaces it, and its
// companion list.
inline constexpr const char* kNimbList = "nimb8.txt";
inline constexpr const char* kNimbListBackup = "nimb8.txt.nbk";
inline constexpr const char* kNimbListCompanion = "_u8_.txt";
inline constexpr const char* kSubSiteList = "nimbsub.txt";
inline constexpr const char* kAdvertList = "htmladv.txt";
// Address walls of the command port: black and white lists per family.
inline constexpr const char* kWallFolder = "IP/";
inline constexpr const char* kBlackListIpv4 = "IP/FBlackIp.txt";
inline constexpr const char* kWhiteListIpv4 = "IP/FWhiteIp.txt";
inline constexpr const char* kBlackListIpv6 = "IP/FBlackIpv6.txt";
inline constexpr const char* kWhiteListIpv6 = "IP/FWhiteIpv6.txt";
inline constexpr const char* kNimbLog = "Log/nimblog.txt";
inline constexpr const char* kNimbSnapshot = "nsvrshot.txt";
inline constexpr const char* kNimbPlayCount = "playcount.txt";
// Crash reports: this stem, a time stamp and ".txt".
inline constexpr const char* kNimbCrashReportStem = "Log/nsvrdump";

// ---- Authentication server ----
inline constexpr const char* kAuthIni = "Config/torvaneauth.ini";
inline constexpr const char* kAuthInfoLog = "Log/AuthInfoLog.txt";
inline constexpr const char* kAuthCreditLog = "Log/AuthCreditLog.txt";
inline constexpr const char* kAuthSessionDump = "Log/AuthSvrData.txt";
inline constexpr const char* kAuthCrashReportStem = "Log/TAuthdump";
// The embedded default database (SQLite, through its ODBC driver) and the
// schema with example users that makes it on the first run.
inline constexpr const char* kAuthDatabase = "torvaneauth.db";
inline constexpr const char* kAuthSchema = "Config/torvaneauth_schema.sql";
// The login guard's own addresses and spent budgets, kept across restarts.
inline constexpr const char* kAuthGuardState = "loginguard.txt";

// ---- Administration tool (its program folder) ----
inline constexpr const char* kAdminLanguageFolder = "talang8/";
inline constexpr const char* kAdminOutputNimb = "output_nimb.txt";
inline constexpr const char* kAdminOutputUrl = "output_url.txt";

}  // namespace program_files

// `home` (with or without its trailing "/") followed by `name`.
inline std::string HomeFile(const std::string& home, const char* name) {
  std::string path = home;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}
