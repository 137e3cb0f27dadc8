// How the client writes its data files. A new file is written beside the
// old one as "<path>.tmp", put on disk and renamed over it, so a crash or a
// full disk leaves the old file or the new one whole, never a mix, and a
// failed write is reported. While the old file is replaced it stays
// reachable as "<path>.bak" (the readers of the list files take that name
// when the file itself is missing). Every file is created with mode 0600:
// the settings file holds the account password. Paths are UTF-8 and may use
// "\" or "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/KX_IniRW.h"

inline constexpr char kBackupSuffix[] = ".bak";
inline constexpr char kTempSuffix[] = ".tmp";
// Line end of the text files: the files keep the same bytes on every system.
inline constexpr char kTextLineEnd[] = "\r\n";

class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path);
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  // A new file that was not committed is removed.
  ~AtomicFileWriter();

  // Creates the new file (never through a link). False on failure.
  bool Open();
  // Appends bytes; a failure is remembered and makes Commit fail.
  bool Write(std::string_view bytes);
  // Closes the new file without putting it in place (another writer, such
  // as an INI object, may then rewrite it by its path).
  bool CloseTemp();
  // Puts the new file on disk and renames it over the old one. False, with
  // the old file untouched, when anything failed.
  bool Commit();

  const std::string& TempPath() const { return temp_path_; }

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool failed_ = false;
  bool committed_ = false;
};

// The whole file replaced by `bytes`. On failure errno names the cause.
bool ReplaceFileContents(const std::string& path, std::string_view bytes);

// Reads a whole file. False when it cannot be opened or read, or holds more
// than `max_bytes`.
bool ReadFileBytes(const std::string& path, std::string& out, size_t max_bytes);

// Copies `from` to `to` only when `to` is missing; the copy is complete
// before it takes its name and never replaces a file that appeared meanwhile.
bool CopyFileIfMissing(const std::string& from, const std::string& to);

// Appends bytes with one write at the file's end, creating it (mode 0600)
// when missing.
bool AppendToFile(const std::string& path, std::string_view bytes);

// Empties a file (creating it when missing).
bool TruncateFile(const std::string& path);

// When `path` is missing and its ".bak" exists, the backup takes its name.
void RestoreFromBackupIfMissing(const std::string& path);

// Changes to an INI file made through KX_IniRW on a copy, which replaces the
// file only at Commit: until then the file on disk is the old one.
class IniFileEdit {
 public:
  explicit IniFileEdit(std::string path);
  // False when the copy could not be made; Ini() is then closed.
  bool Begin();
  KX_IniRW& Ini() { return ini_; }
  bool Commit();

 private:
  std::string path_;
  AtomicFileWriter writer_;
  KX_IniRW ini_;
};

// True when the text ends with "\" or "/".
bool EndsWithSeparator(std::string_view path);
// The folder with a final "/" added when it ends with neither separator.
std::string WithFinalSeparator(std::string folder);
