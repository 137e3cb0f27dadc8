// One named block of shared memory and its mapped view, on POSIX shared
// memory. A server creates the block under a "Global\" name and keeps its
// status in it; the administration tool opens the same name, reads the status
// and writes its commands. "Global\Name" is the POSIX object "/Global_Name".
//
// Safety rules of the block:
// - A created block is always new: the old name is removed, then the object
//   is created exclusively, so a block left by a crashed run or planted by
//   another user is never reused. When the name cannot be removed (another
//   user's block), creation fails.
// - A created block admits its owner alone (0600) unless SetSecurity names
//   a mode and group.
// - An opener takes only a block of its own user, of root or of the owner its
//   security names, and maps only what lies within the block's size.
// - The creator removes the name when it closes the block.
//
// Settings are made while the object is closed; Open creates or opens the
// block and maps the view in one step. The object is not locked.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// Who may use a block: its permission bits and group for the creator, and for
// an opener the one user besides itself and root whose blocks it trusts.
struct Jq_MapSecurity {
  static constexpr int64_t kNone = -1;
  uint32_t mode = 0600;           // only read and write bits are used
  int64_t group = kNone;          // the created block's group; kNone keeps the creator's
  int64_t trusted_owner = kNone;  // owner an opener accepts; kNone: itself and root only
};

// The servers' status blocks: the server's own user and the members of its
// group (the operators of the administration tool) read the status and write
// the command word; nobody else.
inline constexpr uint32_t kStatusBlockMode = 0660;

class Jq_WinMapFile {
 public:
  // Flags of the creation ("page protection") and of the view ("access").
  static constexpr uint32_t kSecCommit = 0x08000000;
  static constexpr uint32_t kPageReadOnly = 0x02;
  static constexpr uint32_t kPageReadWrite = 0x04;
  static constexpr uint32_t kFileMapCopy = 0x01;
  static constexpr uint32_t kFileMapWrite = 0x02;
  static constexpr uint32_t kFileMapRead = 0x04;
  static constexpr uint32_t kFileMapAllAccess = 0x000F001F;

  static constexpr size_t kMaxNameBytes = 64;
  static constexpr uint32_t kDefaultProtect = kSecCommit | kPageReadWrite;
  static constexpr uint32_t kDefaultMaxSizeLow = 1024;
  static constexpr uint32_t kDefaultGranularity = 4096;

  Jq_WinMapFile();
  Jq_WinMapFile(const Jq_WinMapFile&) = delete;
  Jq_WinMapFile& operator=(const Jq_WinMapFile&) = delete;
  virtual ~Jq_WinMapFile();

  // Every setter returns false and changes nothing while the block is open.
  // Null stores an empty name; a name longer than kMaxNameBytes is refused.
  bool SetName(const char* name);
  // True creates the block, false opens an existing one.
  bool SetCreateMode(bool create);
  bool SetProtect(uint32_t protect);
  bool SetMaxSize(uint32_t high, uint32_t low);
  // Used both to open an existing block and to map the view.
  bool SetAccess(uint32_t access);
  // A size that is not a multiple of the granularity is rounded up; 0 maps
  // the whole block from the offset.
  bool SetViewRange(uint32_t offset_high, uint32_t offset_low, uint32_t size);
  // The creation applies `security`; an opener uses its trusted owner. The
  // caller keeps it alive while the object may open.
  bool SetSecurity(const Jq_MapSecurity* security);

  bool Open();
  // The user that owns the name a create found held by another user (the
  // create then fails and leaves the name alone); -1 when none did.
  int64_t ForeignOwner() const { return foreign_owner_; }
  // Unmaps the view and lets the block go; the creator also removes the name.
  void Close();
  void* GetView() const { return view_; }
  bool IsOpen() const { return open_; }

  const std::string& GetName() const { return name_; }
  uint32_t GetViewSize() const { return view_size_; }
  // Bytes of the mapped view (0 while closed): a reader never goes past it.
  size_t GetMappedBytes() const { return view_length_; }
  uint32_t GetGranularity() const { return granularity_; }

  // The POSIX object name of a block name: "/" and every "\" or "/" of the
  // name turned into "_". Empty for an empty name.
  static std::string PosixName(const std::string& name);

 private:
  bool CreateBlock(const std::string& posix_name, uint64_t* size);
  bool OpenBlock(const std::string& posix_name, uint64_t* size);
  bool MapView(uint64_t block_size);
  void RemoveCreatedName();

  bool open_ = false;
  int fd_ = -1;
  void* view_ = nullptr;
  size_t view_length_ = 0;
  std::string name_;
  bool create_ = true;
  uint32_t protect_ = kDefaultProtect;
  uint32_t max_size_high_ = 0;
  uint32_t max_size_low_ = kDefaultMaxSizeLow;
  uint32_t access_ = kFileMapWrite;
  uint32_t view_offset_high_ = 0;
  uint32_t view_offset_low_ = 0;
  uint32_t view_size_ = 0;
  uint32_t granularity_ = kDefaultGranularity;
  const Jq_MapSecurity* security_ = nullptr;
  bool use_security_ = false;
  int64_t foreign_owner_ = -1;
  // Set while this process holds a block it created (and must remove).
  std::string created_name_;
  pid_t creator_pid_ = 0;
};
