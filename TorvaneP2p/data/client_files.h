// The one table of the client's file and folder names. Names under the data
// folder are relative to it; the program folder holds the shipped copies
// under the same "torvaneset/" name, the language files and "hobby.ini".
#pragma once

#include <array>

inline constexpr char kDataFolderName[] = "TorvaneP2p/";
inline constexpr char kDownloadFolderName[] = "download/";
inline constexpr char kSettingsFolderName[] = "torvaneset/";

inline constexpr char kSettingsFile[] = "torvaneset/torvane.ini";
inline constexpr char kTaskFile[] = "torvaneset/taskcfg.ldb";
inline constexpr char kShareFile[] = "torvaneset/sharecfg.ldb";
inline constexpr char kPendingShareFile[] = "torvaneset/tmpshare.txt";
inline constexpr char kDenyFile[] = "torvaneset/deny.txt";
inline constexpr char kColumnWidthFile[] = "torvaneset/default_pos.ini";
inline constexpr char kUserPeerFile[] = "torvaneset/userpeer.txt";
inline constexpr char kStaticPeerFile[] = "torvaneset/staticpeer.txt";
inline constexpr char kStaticBroadcastFile[] = "torvaneset/staticbroad.txt";
inline constexpr char kAutoBroadcastFile[] = "torvaneset/autobroad.txt";
inline constexpr char kAutoBroadcastPrivateFile[] = "torvaneset/autobroadp.txt";
inline constexpr char kPeerCacheFile4[] = "torvaneset/memdata4.bin";
inline constexpr char kPeerCacheFile6[] = "torvaneset/memdata6.bin";
inline constexpr char kPeerCachePrivateFile4[] = "torvaneset/memdatap4.bin";
inline constexpr char kPeerCachePrivateFile6[] = "torvaneset/memdatap6.bin";
// Directly in the data folder.
inline constexpr char kAutoShareFile[] = "autoshare.txt";

// In the program folder.
inline constexpr char kHobbyFile[] = "lang8/hobby.ini";
inline constexpr char kLanguageFolder[] = "lang8/";

// The shipped files a first start copies, in this order.
inline constexpr std::array<const char*, 13> kShippedSettingsFiles = {
    kTaskFile,          kDenyFile,         kShareFile,      kUserPeerFile,          kStaticPeerFile,
    kStaticBroadcastFile, kAutoBroadcastFile, kPeerCacheFile4, kPeerCacheFile6,     kPeerCachePrivateFile4,
    kPeerCachePrivateFile6, kColumnWidthFile, kSettingsFile,
};
