#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "transfer_formats/zt_link.h"

namespace client_test {

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "torvanep2p-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void QueueSink::Push(SinkEvent event) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void QueueSink::PostWindowMessage(uint32_t message, WPARAM, LPARAM) { Push({SinkEvent::kPost, message, {}, 0}); }
void QueueSink::ShowMessage(const std::string& text) { Push({SinkEvent::kMessage, 0, text, 0}); }
bool QueueSink::AskOkCancel(const std::string& text) {
  Push({SinkEvent::kAsk, 0, text, 0});
  return answer;
}
void QueueSink::SetClipboardText(const std::string& text) { Push({SinkEvent::kClipboard, 0, text, 0}); }
void QueueSink::PostQuit(uint32_t delay_ms) { Push({SinkEvent::kQuit, 0, {}, delay_ms}); }

bool QueueSink::WaitNext(SinkEvent& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return false;
  out = std::move(events_.front());
  events_.pop_front();
  return true;
}

std::vector<SinkEvent> QueueSink::TakeAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<SinkEvent> all(events_.begin(), events_.end());
  events_.clear();
  return all;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ShippedFolder() { return TORVANEP2P_SHIPPED_DIR; }

namespace {

// Every test of this program runs with its own user data folder, so that
// nothing reaches the real one (the desktop's Trash included). The Trash
// library reads the folder once per process: it is set before any test.
class UserDataFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    setenv("XDG_DATA_HOME", (folder_->Path() + "xdg").c_str(), 1);
    fs::create_directories(folder_->Path() + "xdg");
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempFolder> folder_;
};

[[maybe_unused]] ::testing::Environment* const kUserDataFolder =
    ::testing::AddGlobalTestEnvironment(new UserDataFolderEnvironment);

}  // namespace

std::string MadeLink(const std::string& name, int64_t size, uint64_t seed) {
  char link[ztp2p::kZtLinkBufferBytes] = {};
  const ztp2p::ZtHash3 quick{{seed, seed + 1, seed + 2}};
  const ztp2p::ZtHash3 total{{seed + 3, seed + 4, seed + 5}};
  ztp2p::MakeZtlText(name.c_str(), size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

}  // namespace client_test
