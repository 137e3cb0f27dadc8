// One INI file held in memory as a table of lines. Every configuration and
// settings file of the system goes through this class, so its rules are the
// rules of every INI file:
// - lines are read once, at Open: at most 15000 reads of at most 1999 bytes
//   (a longer line continues as a line of its own), leading blanks dropped,
//   CR LF and LF line ends alike;
// - section and key names match without regard to the case of the ASCII
//   letters; every other byte must match exactly; a key is found only when
//   its "=" follows it directly;
// - a new key goes into its section, a missing section is appended;
// - a changed file is rewritten whole (CR LF line ends) when it is closed,
//   reopened or destroyed; nothing reaches the disk before that or Save.
// Paths, names and values are UTF-8 byte strings. Failures are results only:
// null, false or 0. No lock: one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class KX_IniRW {
 public:
  // Line kinds as ClassifyLine gives them. Only section and key lines are
  // ever tested; the table stores 0 for every other line.
  static constexpr int32_t kKindOther = 0;
  static constexpr int32_t kKindSection = 1;
  static constexpr int32_t kKindKey = 2;
  static constexpr int32_t kKindEmpty = 3;
  static constexpr int32_t kKindNoShape = 4;

  KX_IniRW() = default;
  KX_IniRW(const KX_IniRW&) = delete;
  KX_IniRW& operator=(const KX_IniRW&) = delete;
  // Saves pending changes, like Close.
  virtual ~KX_IniRW();

  // Saves pending changes of the file held so far, then reads `path`. A null
  // path leaves the object closed; a missing or unreadable file gives a
  // loaded, empty object (a later close with changes creates the file).
  void Open(const char* path);
  // Reads the file named by the stored path again (saving pending changes
  // first). 0, or -1 when memory ran out: the object is then closed.
  int Load();
  // Writes every held line with a CR LF line end. False when the object is
  // closed, the path is empty, the file cannot be opened, or a write or the
  // close fails. After a successful save no change is pending.
  bool Save();
  // Saves pending changes and empties the object; the path is kept.
  void Close();

  // The value text just after the key's "=", leading blanks included; null
  // when not found. Valid until the next write, open, load or close.
  const char* GetString(const char* section, const char* key) const;
  // The value without its leading blanks (trailing blanks stay). `out` is
  // emptied first.
  bool GetStringTo(const char* section, const char* key, std::string& out) const;
  // Copies the value without its leading blanks with a terminating zero.
  // False for no buffer, a size of 0 or less, a missing key, or a value of
  // `buffer_size` bytes or longer; `buffer` is then left empty when given.
  bool GetStringTo(const char* section, const char* key, char* buffer, int buffer_size) const;
  // The value read as a decimal number as "%d" reads it: leading white
  // space, an optional sign, digits; anything after them is ignored. 0 when
  // the key is missing or no number stands there. A number beyond the range
  // gives the nearest limit.
  int32_t GetInt(const char* section, const char* key) const;
  int64_t GetInt64(const char* section, const char* key) const;

  // Sets key=value in its section (a null value writes "key="). False for a
  // closed object, a missing or empty section or key, a section name of 1998
  // bytes or more, a key longer than 2000 bytes, and for any name or value
  // holding CR or LF (which would split the line when saved; such a write
  // changes nothing at all).
  bool WriteString(const char* section, const char* key, const char* value);
  bool WriteInt(const char* section, const char* key, int32_t value);
  bool WriteInt64(const char* section, const char* key, int64_t value);

  // Why the file read last gave no settings though it is there: it cannot
  // be read, holds NUL bytes (no text), or holds text but no section line.
  // Empty when it was read, and for a missing file.
  const std::string& ReadProblem() const { return read_problem_; }
  // What a reader of settings should tell about this file, one line each:
  // its read problem, then every key read as a number (GetInt, GetInt64)
  // whose value holds none; each line names the file and says that the
  // defaults are used.
  std::vector<std::string> SettingsWarnings() const;

  // Hash equal for texts that differ only in the case of ASCII letters; 0 for
  // a null, empty or over-2000-byte text. "abc" gives 0x0300000000636261.
  static uint64_t KeyHash(const char* text);
  // Kind of one line text (without line end and leading blanks).
  static int32_t ClassifyLine(const char* text);

 private:
  struct Line {
    std::string text;
    int32_t kind = kKindOther;
    uint64_t hash = 0;
  };

  static constexpr size_t kNoLine = static_cast<size_t>(-1);

  void ReadLines(std::FILE* file);
  void StoreReadLine(std::string_view text);
  void DropEverything();
  bool NamesAcceptable(const char* section, const char* key) const;
  size_t FindSection(std::string_view section) const;
  size_t FindKey(size_t header, std::string_view key, uint64_t key_hash) const;
  size_t FindValue(const char* section, const char* key) const;
  void InsertKey(std::string_view section, std::string_view key, std::string_view value);

  void NoteNumber(const char* section, const char* key, const char* value) const;

  std::string path_;
  std::string read_problem_;
  // "[section] key=value" of the keys read as numbers that hold none.
  mutable std::vector<std::string> bad_numbers_;
  bool loaded_ = false;
  bool dirty_ = false;
  std::vector<Line> lines_;
};

// Appends the file's SettingsWarnings to `warnings`.
void AppendSettingsWarnings(const KX_IniRW& ini, std::vector<std::string>& warnings);
