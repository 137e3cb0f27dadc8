#include "TorvaneP2p/data/TorvaneClientState.h"

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/deny_list.h"

TorvaneClientState* g_pMainDlg = nullptr;

namespace {

constexpr size_t kAdvertisementQueueRoom = 256;

}  // namespace

TorvaneClientState::TorvaneClientState(ClientWindowSink& sink, std::string program_folder_path)
    : program_folder(std::move(program_folder_path)), log(sink), sink_(sink) {
  advertisement_queue.items.reserve(kAdvertisementQueueRoom);
  g_pMainDlg = this;
}

TorvaneClientState::~TorvaneClientState() {
  if (g_pMainDlg == this) g_pMainDlg = nullptr;
}

std::string TorvaneClientState::PeerCachePath() const {
  const bool private_mode = client_settings.Auth_EnablePrivateMode != 0;
  const bool ipv6 = core_settings.NetProtocol == 6;
  if (private_mode) return DataPath(ipv6 ? kPeerCachePrivateFile6 : kPeerCachePrivateFile4);
  return DataPath(ipv6 ? kPeerCacheFile6 : kPeerCacheFile4);
}

bool TorvaneClientState::IsInDenyList(std::string_view text) const { return ::IsInDenyList(deny_list, text); }
