// The served-file list of the administration tool: the files that the
// serving node on this machine serves, held in memory as KX_ResData records
// and on disk as "nimb8.txt" in the tool's program folder (the line format
// the node reads, one codec for both). The tool keeps every record it holds
// in that file: files whose links are still to be made and Jfile-only files
// are written with a link the node does not serve (empty, or the Jfile
// link), so nothing the operator added is lost by a save.
//
// Paths are absolute and "/" separated; the folder of a record ends with
// "/". A name or folder holding a line break or a character the line format
// separates with is refused when a record is added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kServedListFile[] = "nimb8.txt";
inline constexpr char kServedListBackupSuffix[] = ".nbk";
inline constexpr char kOutputNimbFile[] = "output_nimb.txt";
inline constexpr char kOutputUrlFile[] = "output_url.txt";
inline constexpr char kHashFileSuffix[] = ".zt";

// Link length limits of a Zt line the tool takes, and the length a stored
// link needs before the tool rebuilds it or makes a nimb link of it.
inline constexpr size_t kServedMinZtLink = 8;
inline constexpr size_t kServedMaxLink = 1500;
inline constexpr size_t kServedMinRebuildLink = 10;

enum : uint8_t { kResGood = 0, kResMissing = 1, kResSizeChanged = 2 };
enum : uint8_t { kResMade = 0, kResWaiting = 8 };

// One served file.
class KX_ResData {
 public:
  KX_ResData() = default;
  KX_ResData(const KX_ResData&) = default;
  KX_ResData& operator=(const KX_ResData&) = default;
  virtual ~KX_ResData() = default;

  std::string FullPath() const { return folder + name; }
  std::string HashFilePath() const { return folder + name + kHashFileSuffix; }

  std::string folder;     // ends with "/"
  std::string name;       // without folder
  std::string link;       // Zt link, or Jfile link of a Jfile-only record; empty until made
  std::string nimb_link;  // made from the Zt link on demand
  uint8_t bad = kResGood;
  uint8_t jfile_only = 0;
  uint8_t state = kResWaiting;
  int32_t stamp = 0;
  int64_t size = 0;
};

// Why AddServedFile refused a file; kOk when it was taken.
enum class ServedNameCheck { kOk, kNotAbsolute, kEmptyName, kLineBreak, kSeparator, kTooLong };
// The check of a folder (with its trailing "/") and a name.
ServedNameCheck CheckServedName(std::string_view folder, std::string_view name);
// The message shown for a refusal.
const char* ServedNameMessage(ServedNameCheck check);

// Splits an absolute path at its last "/" into folder (with the "/") and
// name; false when there is no such split or the name is empty.
bool SplitServedPath(std::string_view path, std::string* folder, std::string* name);

// Where nimb links send a client: Nimb_ServerAddr, Nimb_Port, Url_Protocol.
struct NimbLinkPlace {
  std::string host;  // "localhost" when empty
  uint16_t port = 28;
  int32_t url_protocol = 4;
};
// The nimb link of a Zt link; false with `out` empty when the link does not
// split.
bool MakeNimbLink(const std::string& zt_link, const NimbLinkPlace& place, std::string* out);

// The text copied or written out for a record: its link rebuilt with a
// Base64 name (Jfile or Zt by the record's kind), empty when it is shorter
// than kServedMinRebuildLink or does not rebuild.
std::string RebuiltLinkOf(const KX_ResData& item);

// Appends a line feed, `text` and a line feed (CR LF line ends) to the file,
// creating it; false when the path is too long or the file cannot be
// written.
bool AppendTextToFileUtf8(const std::string& path, std::string_view text);

// What a save did.
enum class ServedSaveResult { kSaved, kPathInvalid, kWriteFailed, kBackupFailed };

class ServedFileList {
 public:
  std::vector<KX_ResData>& Items() { return items_; }
  const std::vector<KX_ResData>& Items() const { return items_; }

  // Appends the records of a list file; the list is not emptied first. A
  // Zt record whose data file is gone or changed size is dropped, as is one
  // whose hash file is missing; a changed file's stale hash file is deleted.
  // Hash files of missing data files are kept (the files may come back, on a
  // drive that was not mounted). False when the file cannot be read.
  bool Load(const std::string& path);
  // Writes every record: a new file is written, put on disk and renamed
  // over the old one; meanwhile the old file stays as path + ".nbk", which
  // is deleted after a save that worked. On any failure the old file is
  // whole under its name. The file is given to the folder's owner, mode
  // 0644, for the node to read.
  ServedSaveResult Save(const std::string& path) const;
  // The text of the file Save writes.
  std::string SaveText() const;

  // True when a record that is not missing has this size and this full path
  // (ASCII letter case ignored).
  bool IsResourceListed(std::string_view full_path, int64_t size) const;
  // Appends a new waiting record after CheckServedName; a file already
  // listed is not added (kOk, `added` false).
  ServedNameCheck AddServedFile(const std::string& folder, const std::string& name, int64_t size, bool jfile_only,
                                bool* added);

  // Empties every nimb link and makes those of Zt records with a link; the
  // number of Zt records with a link.
  size_t RebuildNimbLinks(const NimbLinkPlace& place);
  // Text of "Output nimb" for the rows (making missing nimb links) and of
  // "Output url": the links one per line.
  std::string NimbLinksOf(const std::vector<int32_t>& rows, const NimbLinkPlace& place);
  std::string RebuiltLinksOf(const std::vector<int32_t>& rows) const;

  // Sorts by a column of the list view (1 name ... 8 nimb link; others keep
  // every pair unordered).
  void Sort(int32_t column, bool descending);

  size_t CountWaiting() const;

 private:
  void TakeLoadedRecord(KX_ResData item);

  std::vector<KX_ResData> items_;
};

// The sort predicate: true when a goes before b.
bool CompareResData(const KX_ResData& a, const KX_ResData& b, int32_t column, bool descending);

// ASCII letter case ignored, lengths equal.
bool EqualNoCase(std::string_view a, std::string_view b);
