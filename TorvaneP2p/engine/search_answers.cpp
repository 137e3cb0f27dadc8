// The message thread's search readers: FIND, SFND, PROM, TASK and DUMP are
// answered with one AWFD line per resource from the share list (and the
// running transfers), and every AWFD answer that arrives becomes a search
// result or a hit on one.
//
// The matching shares are copied under the share list's lock and sent after
// it is released, so that no slow send holds up the window or the upload
// threads. Shares whose file is missing or that have no link yet are never
// offered.
#include <algorithm>
#include <string>
#include <vector>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/engine/PeerLineHandler.h"
#include "TorvaneP2p/engine/search_result_list.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"

namespace {

constexpr int32_t kQueryWaitMs = 1;
constexpr int32_t kListWaitMs = 2;
constexpr size_t kPromAnswers = 6;
constexpr size_t kTaskDownloadAnswers = 6;
constexpr size_t kAllUploads = SIZE_MAX;
constexpr size_t kJfileNameMaxExact = 500;
constexpr size_t kJfileNameMaxResult = 499;

bool Offerable(const KX_UResourceClass& share) {
  return share.unavailable == 0 && share.pending == 0 && share.link.size() >= kAwfdMinLinkChars;
}

int32_t AnswerType(const KX_UResourceClass& share) { return share.type == kShareTypeJfile ? 1 : 0; }

// Share records carry no flag of their own: every share is announced with 0.
AwfdLine Answer(uint32_t request_id, uint64_t key, int32_t type, const KX_UResourceClass& share) {
  AwfdLine line;
  line.request_id = request_id;
  line.key = key;
  line.type = type;
  line.size = share.size;
  line.flag = 0;
  line.link = share.link;
  return line;
}

// Copies the shares that `take` accepts, in list order (or newest first),
// until `limit` are taken.
template <typename Take>
std::vector<KX_UResourceClass> CopyShares(LockedList<KX_UResourceClass>& shares, size_t limit, bool newest_first,
                                          Take take) {
  std::vector<KX_UResourceClass> out;
  KX_LockGuard guard(shares.lock);
  const size_t n = shares.items.size();
  for (size_t k = 0; k < n && out.size() < limit; ++k) {
    const KX_UResourceClass& share = shares.items[newest_first ? n - 1 - k : k];
    if (Offerable(share) && take(share)) out.push_back(share);
  }
  return out;
}

bool ZtLinkMatches(const KX_UResourceClass& share, const FindLine& query, std::string_view keyword, int64_t size) {
  char name[ztp2p::kZtNameBufferBytes] = {};
  int64_t link_size = 0;
  ztp2p::ZtHash3 quick{}, total{};
  if (!ztp2p::SplitZtlText(share.link.c_str(), name, &link_size, nullptr, &quick, &total, nullptr)) return false;
  for (size_t i = 0; i < 3; ++i)
    if (quick.word[i] != query.hash[i] || total.word[i] != query.hash[3 + i]) return false;
  return link_size == size && keyword == name;
}

bool JfileLinkMatches(const KX_UResourceClass& share, const FindLine& query, std::string_view keyword, int64_t size) {
  std::string name;
  uint64_t link_size = 0, hash1 = 0, hash2 = 0, extra = 0;
  if (!KX_JfileUrlClass().ParseUrl(share.link.c_str(), name, &link_size, &hash1, &hash2, &extra)) return false;
  if (name.empty() || name.size() > kJfileNameMaxExact) return false;
  return static_cast<int64_t>(link_size) == size && hash1 == query.hash[0] && hash2 == query.hash[1] &&
         keyword == name;
}

}  // namespace

int PeerLineHandler::SendAnswers(const PeerPacket& p, const std::vector<AwfdLine>& answers, int32_t wait_ms) {
  int sent = 0;
  for (const AwfdLine& answer : answers)
    if (SendPlain(p, EncodeAwfd(answer), wait_ms)) ++sent;
  return sent;
}

void PeerLineHandler::OnFind(const PeerPacket& p, std::string_view body) {
  const std::optional<FindLine> query = DecodeFind(body);
  if (!query) return;
  const std::string_view keyword = query->Keyword();
  if (keyword.size() > kFindKeywordMaxBytes) return;
  const size_t limit = static_cast<size_t>(std::max(state_.client_settings.Search_MaxReturn, 0));
  std::vector<AwfdLine> answers;
  if (query->mode != kFindModeExact) {
    const std::string key = AsciiLower(keyword);
    const std::vector<KX_UResourceClass> found =
        CopyShares(state_.shares, limit, false, [&](const KX_UResourceClass& share) {
          if (query->type == kFindTypeJfile && share.type == kShareTypeZt) return false;
          if (query->type == kFindTypeZt && share.type == kShareTypeJfile) return false;
          if (query->min_size > 0 && share.size < query->min_size) return false;
          if (query->max_size > 0 && share.size > query->max_size) return false;
          return key.empty() || FindNoCase(share.name, key) != std::string_view::npos;
        });
    for (const KX_UResourceClass& share : found)
      answers.push_back(Answer(query->request_id, query->key, AnswerType(share), share));
    SendAnswers(p, answers, kQueryWaitMs);
    return;
  }
  // The exact look-up of one file by name, size and hash words.
  const int64_t size = query->min_size;
  if (keyword.empty() || query->min_size != query->max_size || size < 0) return;
  if (query->type != kFindTypeZt && query->type != kFindTypeJfile) return;
  const uint8_t kind = query->type == kFindTypeZt ? kShareTypeZt : kShareTypeJfile;
  const std::vector<KX_UResourceClass> candidates =
      CopyShares(state_.shares, SIZE_MAX, false, [&](const KX_UResourceClass& share) {
        return share.type == kind && share.size == size && EqualsNoCase(share.name, keyword);
      });
  for (const KX_UResourceClass& share : candidates) {
    const bool matches = kind == kShareTypeZt ? ZtLinkMatches(share, *query, keyword, size)
                                              : JfileLinkMatches(share, *query, keyword, size);
    if (!matches) continue;
    answers.push_back(Answer(query->request_id, query->key, kind, share));
    break;
  }
  SendAnswers(p, answers, kQueryWaitMs);
}

void PeerLineHandler::OnSfnd(const PeerPacket& p, std::string_view body) {
  const std::optional<SfndLine> query = DecodeSfnd(body);
  if (!query) return;
  const bool every_name = !query->key.empty() && query->key.front() == '*';
  if (query->size <= 0 && every_name) return;
  const std::string key = AsciiLower(query->key);
  const size_t limit = static_cast<size_t>(std::max(state_.client_settings.Search_MaxReturn, 0));
  const std::vector<KX_UResourceClass> found =
      CopyShares(state_.shares, limit, false, [&](const KX_UResourceClass& share) {
        if (query->size > 0 && query->size != share.size) return false;
        return every_name || FindNoCase(share.name, key) != std::string_view::npos;
      });
  std::vector<AwfdLine> answers;
  for (const KX_UResourceClass& share : found) answers.push_back(Answer(0, 0, AnswerType(share), share));
  SendAnswers(p, answers, kQueryWaitMs);
}

void PeerLineHandler::OnProm(const PeerPacket& p, std::string_view body) {
  const std::optional<QueryLine> query = DecodeQuery(body);
  if (!query) return;
  std::vector<AwfdLine> answers;
  if (state_.transfers != nullptr) {
    for (const RunningResource& r : state_.transfers->RunningUploads(kPromAnswers)) {
      KX_UResourceClass share;
      share.size = r.size;
      share.link = r.link;
      answers.push_back(Answer(query->request_id, query->key, 0, share));
    }
  }
  const size_t sent = static_cast<size_t>(SendAnswers(p, answers, kListWaitMs));
  if (sent > 1 || sent >= kPromAnswers) return;
  const std::vector<KX_UResourceClass> newest = CopyShares(
      state_.shares, kPromAnswers - sent, true, [](const KX_UResourceClass& share) { return share.type == kShareTypeZt; });
  answers.clear();
  for (const KX_UResourceClass& share : newest) answers.push_back(Answer(query->request_id, query->key, 0, share));
  SendAnswers(p, answers, kListWaitMs);
}

void PeerLineHandler::OnTask(const PeerPacket& p, std::string_view body) {
  const std::optional<QueryLine> query = DecodeQuery(body);
  if (!query || state_.transfers == nullptr) return;
  std::vector<RunningResource> running = state_.transfers->RunningDownloads(kTaskDownloadAnswers);
  for (RunningResource& r : state_.transfers->RunningUploads(kAllUploads)) running.push_back(std::move(r));
  std::vector<AwfdLine> answers;
  for (const RunningResource& r : running) {
    KX_UResourceClass share;
    share.size = r.size;
    share.link = r.link;
    answers.push_back(Answer(query->request_id, query->key, 0, share));
  }
  SendAnswers(p, answers, kListWaitMs);
}

void PeerLineHandler::OnDump(const PeerPacket& p, std::string_view body) {
  const std::optional<DumpLine> query = DecodeDump(body);
  if (!query) return;
  const int32_t max_return = state_.client_settings.Search_MaxReturn;
  int32_t limit;
  if (query->net_type > 3 && state_.core_settings.MyNetType > 3)
    limit = max_return < 256 ? 512 : max_return;
  else
    limit = std::clamp(max_return, 128, 256);
  const std::vector<KX_UResourceClass> newest =
      CopyShares(state_.shares, static_cast<size_t>(limit), true, [](const KX_UResourceClass&) { return true; });
  std::vector<AwfdLine> answers;
  for (const KX_UResourceClass& share : newest) answers.push_back(Answer(0, 0, AnswerType(share), share));
  SendAnswers(p, answers, kListWaitMs);
}

void PeerLineHandler::OnAwfd(const PeerPacket& /*p*/, std::string_view body) {
  const std::optional<AwfdLine> answer = DecodeAwfd(body);
  if (!answer || block_.results == nullptr) return;
  KX_TorvaneUnionResClass result;
  result.valid = 1;
  result.high = answer->flag != 0 ? 1 : 0;
  result.from_user_id = -1;
  result.time_found = clock_.seconds();
  result.link = answer->link;
  switch (answer->type) {
    case kAwfdTypeZt: {
      char name[ztp2p::kZtNameBufferBytes] = {};
      int64_t size = 0;
      if (!ztp2p::SplitZtlText(answer->link.c_str(), name, &size, nullptr, nullptr, nullptr, nullptr)) return;
      result.type = kAwfdTypeZt;
      result.name = name;
      result.size = size;
      break;
    }
    case kAwfdTypeJfile: {
      uint64_t size = 0, hash1 = 0, hash2 = 0, extra = 0;
      if (!KX_JfileUrlClass().ParseUrl(answer->link.c_str(), result.name, &size, &hash1, &hash2, &extra)) return;
      if (result.name.empty() || result.name.size() > kJfileNameMaxResult) return;
      result.type = kAwfdTypeJfile;
      result.size = static_cast<int64_t>(size);
      break;
    }
    case kAwfdTypeWebSite:
      // A web site is known by its address alone: a repeated announcement
      // counts a hit instead of adding a row.
      result.type = kAwfdTypeWebSite;
      result.size = 0;
      break;
    default:
      return;
  }
  if (block_.results->AddOrCount(std::move(result)) == SearchResultList::Merge::kAdded && block_.window != nullptr)
    block_.window->PostWindowMessage(WM_RESOURCE_LIST_CHANGED, 0, 0);
}
