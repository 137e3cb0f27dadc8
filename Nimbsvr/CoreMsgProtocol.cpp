#include "Nimbsvr/CoreMsgProtocol.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "Nimbsvr/KX_HtmlAdv.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/nimb_log.h"
#include "base/KX_JfileUrlClass.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "text_hashes/core_string_hash.h"
#include "peer_commands/peer_commands.h"
#include "transfer_formats/zt_link.h"
#include "base/byte_order.h"

namespace {

constexpr int32_t kLowestPeerVersion = 99;  // this and below: refused
constexpr int32_t kLoadCeiling = 65000;
constexpr int32_t kLoadCut = 65531;  // from here on the load reads as the ceiling
constexpr int64_t kAnnouncedShare = 100000000;
constexpr size_t kUrlMinChars = 9;
constexpr size_t kUrlMaxChars = 499;
constexpr uint16_t kLowestServingPort = 1024;  // ports at or below are not handed out
// The log level from which a served file's work slot number out of range is
// written.
constexpr int32_t kSlotRangeLogLevel = 3;
constexpr int kIntroduceWide = 20;
constexpr int kIntroduceNarrow = 10;
constexpr int kIntroduceStride = 30;
constexpr char kProgramName[] = "NimbServer";
constexpr int32_t kMaxJfileSendSlots = 1500;
constexpr int kSwapIpv6Peers = 30;
constexpr int kSwapIpv4PeersAtLogin = 80;  // asked for by a peer that just logged in (mode 1)
constexpr int kSwapIpv4Peers = 36;
constexpr uint32_t kSwapTickModulus = 10000;
constexpr int32_t kSwapIndexStride = 12;
constexpr size_t kSwapMaxAnswerBytes = 1400;

std::string OrDefault(std::string_view text, const char* fallback) {
  return text.empty() ? std::string(fallback) : std::string(text);
}

bool BeginsHttp(std::string_view text) { return text.size() >= 5 && strncasecmp(text.data(), "http:", 5) == 0; }

// Whole blank-separated fields before the tail's '*'.
int CountFields(std::string_view body) {
  body = body.substr(0, body.find('*'));
  int count = 0;
  bool in_field = false;
  for (char c : body) {
    const bool blank = c == ' ' || c == '\t';
    if (!blank && !in_field) ++count;
    in_field = !blank;
  }
  return count;
}

// A peer-exchange entry from an address in the core's form: the wire holds
// an IPv4 address's bytes in network order, where the core keeps its
// host-order value.
std::array<uint8_t, 16> SwapAddress(bool ipv6, const std::array<uint8_t, 16>& core_form) {
  return ipv6 ? core_form : SwapIpv4Address(LoadLe32(core_form.data()));
}

ztp2p::ZtHash3 HashOf(const std::array<uint64_t, 6>& hash, int first) {
  return ztp2p::ZtHash3{{hash[first], hash[first + 1], hash[first + 2]}};
}

}  // namespace

std::string PeerBusyLine(const PeerTransferRequest& request) {
  RpztLine busy;
  busy.offer = false;
  busy.slot = request.request_number;
  busy.request_id = request.request_code;
  busy.serial = static_cast<uint64_t>(request.request_value);
  return EncodeRpzt(busy);
}

std::string PeerOfferLine(const PeerTransferRequest& request, const ServedFile& file, uint16_t port) {
  RpztLine offer;
  offer.slot = request.request_number;
  offer.request_id = request.request_code;
  offer.serial = static_cast<uint64_t>(request.request_value);
  offer.size = file.size;
  offer.hash = {file.quick.word[0], file.quick.word[1], file.quick.word[2],
                file.total.word[0], file.total.word[1], file.total.word[2]};
  offer.port = port;
  offer.name = file.name;
  return EncodeRpzt(offer);
}

CoreMsgProtocol::CoreMsgProtocol(const CoreMsgEnvironment& environment) : env_(environment) {
  const CoreConfig& core = env_.config->core;
  user_name_ = OrDefault(std::string_view(core.MyUsername, strnlen(core.MyUsername, sizeof core.MyUsername)), "Guest");
  country_ = OrDefault(std::string_view(core.MyCountry, strnlen(core.MyCountry, sizeof core.MyCountry)), "CN");
  const std::string& language = env_.config->client.Sys_LanguageStr;
  language_ = language.size() >= 1 && language.size() <= 4 ? language : "cn";
  const int32_t loaded = env_.jfile_list_path.empty() ? -1 : jfiles_.LoadList(env_.jfile_list_path.c_str());
  NimbLog(kNimbLogAlways, "Info: Success load %d jfiles for torvane demaon thread\n", loaded);
  jfile_slots_.resize(static_cast<size_t>(std::clamp(env_.jfile_send_slots, 0, kMaxJfileSendSlots)));
  // Derived once: the folds a ZLOK carries and the check a ZLOG must carry.
  const DerivedNetworkKeys& keys = env_.config->derived;
  const std::array<uint64_t, 4> record_a = {keys.transfer_key[0], keys.transfer_key[1], keys.transfer_key[2],
                                            keys.transfer_key[3]};
  const std::array<uint64_t, 4> record_b = {keys.session_block[0], keys.session_block[1], keys.session_block[2],
                                            keys.session_block[3]};
  login_key_words_ = {FoldRecord64(record_a), FoldRecord64(record_b)};
  login_check_word_ = MixRecord64(record_a);
}

void CoreMsgProtocol::RefreshFiles() {
  if (env_.files != nullptr && env_.files->Allocated()) env_.files->Refresh(view_);
}

void CoreMsgProtocol::Step(std::string_view text) const {
  if (env_.step) env_.step(text);
}

bool CoreMsgProtocol::LoggedIn(const CorePacketInfo& s) {
  const AppNodeBasicStruct* block = env_.link->BasicStruct(s);
  return block != nullptr && block->app_login_ok != 0 && block->login_sent != 0;
}

void CoreMsgProtocol::HandlePacket(std::string_view packet, const CorePacketInfo& s) {
  if (s.side == kCorePacketSideGlobal) return;
  const PeerLineView line = ReadPeerLine(packet);
  if (line.code == kVerbNone) return;
  Step(line.verb);
  switch (line.code) {
    case kVerbHlok: return OnHlok(s, line.body);
    case kVerbZlog: return OnZlog(s, line.body);
    case kVerbFind: return OnFind(s, line.body);
    case kVerbQfnd: return OnQfnd(s, line.body);
    case kVerbSfnd: return OnSfnd(s, line.body);
    case kVerbAsks: return OnServeRequest(s, line.body, false);
    case kVerbStzt: return OnServeRequest(s, line.body, true);
    case kVerbGtjf: return OnGtjf(s, line.body);
    case kVerbSwap: return OnSwap(s, line.body);
    case kVerbQuit: env_.link->Abort(s); return;
    default: return;
  }
}

void CoreMsgProtocol::OnHlok(const CorePacketInfo& s, std::string_view body) {
  if (s.side != kCorePacketSidePasv) return;
  AppNodeBasicStruct* block = env_.link->BasicStruct(s);
  if (block == nullptr || block->app_login_ok != 0 || block->login_sent != 0) return;
  const std::optional<HlokLine> hlok = DecodeHlok(body);
  if (!hlok) return;
  if (env_.config->server.Torvane_PrivateMode || hlok->version <= kLowestPeerVersion) return env_.link->Abort(s);
  if (!FillLoginBlock(s, *block, *hlok, nullptr)) return env_.link->Abort(s);
  AnswerLogin(s, *hlok, EncodeHelo(OwnHelo()));
}

void CoreMsgProtocol::OnZlog(const CorePacketInfo& s, std::string_view body) {
  if (s.side != kCorePacketSidePasv) return;
  AppNodeBasicStruct* block = env_.link->BasicStruct(s);
  if (block == nullptr || block->app_login_ok != 0 || block->login_sent != 0) return;
  if (!env_.config->server.Torvane_PrivateMode) return env_.link->Abort(s);
  const std::optional<ZlogLine> zlog = DecodeZlog(body);
  // The proof words are the network's session words and key, and the fold
  // of its record A: only a peer logged in to the same network has them.
  const DerivedNetworkKeys& keys = env_.config->derived;
  const std::array<uint64_t, 3> words = {keys.login_block[0], keys.login_block[1], keys.login_block[2]};
  if (!zlog || zlog->open.version <= kLowestPeerVersion || zlog->session_words != words ||
      zlog->network_key != keys.network_key || zlog->record_a_mix != login_check_word_)
    return env_.link->Abort(s);
  if (!FillLoginBlock(s, *block, zlog->open, &*zlog)) return env_.link->Abort(s);
  ZlokLine zlok;
  zlok.open = OwnHelo();
  zlok.record_a_fold = login_key_words_[0];
  zlok.record_b_fold = login_key_words_[1];
  AnswerLogin(s, zlog->open, EncodeZlok(zlok));
}

bool CoreMsgProtocol::FillLoginBlock(const CorePacketInfo& s, AppNodeBasicStruct& block, const HlokLine& hlok,
                                     const ZlogLine* zlog) {
  const int32_t load = hlok.node_count >= kLoadCut ? kLoadCeiling : std::clamp(hlok.node_count, 0, kLoadCeiling);
  if (!env_.link->Lock(s)) return false;
  const NodeAttributes& a = hlok.attributes;
  block.protocol_version = static_cast<int16_t>(hlok.version);
  block.load = static_cast<uint16_t>(load);
  block.attribute[0] = static_cast<uint8_t>(a.serving_node);
  block.attribute[1] = 0;
  block.attribute[2] = static_cast<uint8_t>(a.net_type);
  block.attribute[3] = static_cast<uint8_t>(a.reserved);  // the node type
  block.attribute[4] = static_cast<uint8_t>(a.hobby[0]);
  block.attribute[5] = static_cast<uint8_t>(a.hobby[1]);
  block.attribute[6] = static_cast<uint8_t>(a.hobby[2]);
  block.attribute9 = static_cast<uint8_t>(a.client);
  if (zlog != nullptr) {
    block.private_login32 = zlog->value32;
    for (size_t i = 0; i < 3; ++i) block.private_login64[i] = zlog->value64[i];
    block.attribute10 = hlok.user_id < 0 ? 1 : 0;
  }
  block.login_sent = 1;
  block.app_login_ok = 1;
  env_.link->Unlock(s);
  return true;
}

HeloLine CoreMsgProtocol::OwnHelo() const {
  const CoreConfig& core = env_.config->core;
  HeloLine helo;
  helo.reserved = 0;
  helo.hobby = {core.MyResourceType[0], core.MyResourceType[1], core.MyResourceType[2]};
  helo.unused8 = 0;
  helo.client = 0;
  helo.serving_node = 1;
  helo.net_type = core.MyNetType;
  helo.port_channels = pasv_total_;
  helo.active_nodes = pasv_total_;
  helo.zt_shares = static_cast<int32_t>(jfiles_.Entries().size());
  helo.share_size = kAnnouncedShare;
  helo.user_id = -1;
  helo.tail = LoginTail{user_name_, country_, language_, kProgramName};
  return helo;
}

void CoreMsgProtocol::AnswerLogin(const CorePacketInfo& s, const HlokLine& hlok, const std::string& answer) {
  if (!env_.link->SendWithAck(s, answer)) return env_.link->Abort(s);
  logins_.fetch_add(1, std::memory_order_relaxed);
  if (DefaultUrlUsable()) {
    AwfdLine awfd;
    awfd.type = kAwfdTypeWebSite;
    awfd.link = env_.config->client.Sys_DefaultUrl;
    env_.link->SendPlain(s, EncodeAwfd(awfd));
  }
  const int32_t load = hlok.node_count >= kLoadCut ? kLoadCeiling : std::clamp(hlok.node_count, 0, kLoadCeiling);
  const uint32_t node_type = hlok.attributes.reserved;
  const int sessions = load <= 1 ? kIntroduceWide : load <= 3 ? kIntroduceNarrow : 0;
  if (node_type == 0 && sessions > 0 && pasv_total_ > 0)
    env_.link->Introduce(s, sessions, (s.local_index * kIntroduceStride) % pasv_total_);
}

bool CoreMsgProtocol::DefaultUrlUsable() const {
  const std::string& url = env_.config->client.Sys_DefaultUrl;
  return url.size() >= kUrlMinChars && url.size() <= kUrlMaxChars && BeginsHttp(url);
}

void CoreMsgProtocol::OnFind(const CorePacketInfo& s, std::string_view body) {
  if (!LoggedIn(s) || !DefaultUrlUsable()) return;
  const std::optional<FindLine> find = DecodeFind(body);
  if (!find) return;
  AwfdLine awfd;
  awfd.request_id = find->request_id;
  awfd.key = find->key;
  awfd.type = kAwfdTypeWebSite;
  awfd.link = env_.config->client.Sys_DefaultUrl;
  env_.link->SendPlain(s, EncodeAwfd(awfd));
}

void CoreMsgProtocol::OnQfnd(const CorePacketInfo& s, std::string_view body) {
  if (!LoggedIn(s) || !view_) return;
  const std::optional<QfndLine> q = DecodeQfnd(body);
  if (!q || q->zero != 0 || q->request_id == 0 || q->serial == 0 || q->size < 0) return;
  std::vector<int32_t> candidates;
  FindFileTasksBySize(*view_, q->size, &candidates);
  for (int32_t index : candidates) {
    const ServedFile* f = env_.files->FileOf(*view_, index);
    if (f == nullptr || (f->quick.word[0] ^ f->quick.word[1] ^ f->quick.word[2]) != q->fold_a ||
        (f->total.word[0] ^ f->total.word[1]) != q->fold_b || StdGetStringHash32Value(f->name) != q->name_hash)
      continue;
    UrokLine urok;
    urok.slot = static_cast<int32_t>(q->slot);
    urok.request_id = q->request_id;
    urok.serial = q->serial;
    env_.link->SendPlain(s, EncodeUrok(urok));
    return;
  }
}

void CoreMsgProtocol::OnSfnd(const CorePacketInfo& s, std::string_view body) {
  if (!LoggedIn(s) || !view_) return;
  const std::optional<SfndLine> q = DecodeSfnd(body);
  if (!q || q->size <= 0) return;
  std::vector<int32_t> candidates;
  FindFileTasksBySize(*view_, q->size, &candidates);
  const bool any = q->key.empty() || q->key == "*";
  for (int32_t index : candidates) {
    const ServedFile* f = env_.files->FileOf(*view_, index);
    if (f == nullptr || (!any && f->name.find(q->key) == std::string::npos)) continue;
    char link[ztp2p::kZtLinkBufferBytes];
    const int length =
        ztp2p::MakeZtlText(f->name.c_str(), f->size, f->reserved, f->quick, f->total, 0, false, link, sizeof link, true, true);
    if (length <= 0) return;
    AwfdLine awfd;  // the request carries no search id: the answer's is 0
    awfd.type = kAwfdTypeZt;
    awfd.size = f->size;
    awfd.link.assign(link, static_cast<size_t>(length));
    env_.link->SendPlain(s, EncodeAwfd(awfd));
    return;
  }
}

// The slot's state is read from its atomics, never under its lock, so a
// stuck work thread cannot hold up the overlay thread here.
int32_t CoreMsgProtocol::ServingPort(int32_t file_task) {
  const int32_t slot_index = env_.files->Entry(file_task).work_slot.load(std::memory_order_acquire);
  if (slot_index >= env_.slot_count) {
    NimbLog(kSlotRangeLogLevel, "Warning: Start zt by torvane, found thread num out of range:%d , nimb file=%d\n",
            slot_index, file_task);
    return -1;
  }
  if (slot_index < 0) return -1;
  const ZtWorkSlot& slot = env_.slots[slot_index];
  if (slot.alive.load() == 0 || slot.busy.load() == 0 || slot.exit_request.load() != 0 ||
      slot.file_task.load() != file_task || slot.progress.load() != kTaskServing)
    return -1;
  uint16_t port = slot.announced_port.load();
  if (port < kLowestServingPort) port = slot.core_port.load();
  return port > kLowestServingPort ? port : 0;
}

void CoreMsgProtocol::OnServeRequest(const CorePacketInfo& s, std::string_view body, bool start) {
  const NimbServerValues& v = env_.config->server;
  if (v.Service_SupportType == 2 || s.side != kCorePacketSidePasv || !LoggedIn(s) || !view_) return;
  if ((v.Cmd_ip_protocol == 6) != (env_.config->core.NetProtocol == 6)) return;
  const std::optional<ServeRequestLine> r = DecodeServeRequest(body);
  if (!r || CountFields(body) != 12 || r->slot < 0 || r->size < 0 || r->version <= 1) return;
  const ztp2p::ZtHash3 quick = HashOf(r->hash, 0), total = HashOf(r->hash, 3);
  const int32_t file_task = FindFileTaskForPeer(*env_.files, *view_, r->size, quick, total, r->name, nullptr, nullptr);
  if (file_task < 0) return;
  if (start) transfer_requests_.fetch_add(1, std::memory_order_relaxed);
  RpztLine busy;
  busy.offer = false;
  busy.slot = r->slot;
  busy.request_id = r->request_id;
  busy.serial = r->serial;
  const int32_t port = ServingPort(file_task);
  if (port > 0) {
    Step("STZT_OK");
    RpztLine offer = busy;
    offer.offer = true;
    offer.size = r->size;
    offer.hash = r->hash;
    offer.port = static_cast<uint32_t>(port);
    offer.name = r->name;
    SendAcknowledged(s, EncodeRpzt(offer));
    SendAdverts(s, 2);
    return;
  }
  if (!start) return;
  env_.files->Entry(file_task).download_requests.fetch_add(1, std::memory_order_relaxed);
  if (port == 0) return SendAcknowledged(s, EncodeRpzt(busy));
  Step("STZT NX");
  PeerTransferRequest request;
  request.file_task = file_task;
  request.file_size = r->size;
  request.request_number = r->slot;
  request.request_code = r->request_id;
  request.request_value = static_cast<int64_t>(r->serial);
  request.session = s;
  if (!env_.queue->Push(request)) return SendAcknowledged(s, EncodeRpzt(busy));
  SendAdverts(s, 2);
}

void CoreMsgProtocol::SendAcknowledged(const CorePacketInfo& s, std::string_view line) {
  if (!env_.link->SendWithAck(s, line)) env_.link->SendPlain(s, line);
}

void CoreMsgProtocol::SendAdverts(const CorePacketInfo& s, int lines) {
  std::string first, second;
  if (env_.adverts != nullptr) env_.adverts->PickAd(&first, &second);
  const std::string addresses[2] = {first, second};
  for (int i = 0; i < lines; ++i) env_.link->SendPlain(s, "PADV " + addresses[i]);
}

int32_t CoreMsgProtocol::FindJfileEntry(int64_t size, uint64_t hash1, uint64_t hash2, std::string_view name) const {
  const std::vector<TorvaneJfileClass>& entries = jfiles_.Entries();
  const int32_t first = jfiles_.FindBySize(size);
  if (first < 0) return -1;
  const KX_JfileUrlClass links;
  for (size_t i = static_cast<size_t>(first); i < entries.size() && entries[i].size == size; ++i) {
    std::string link_name;
    uint64_t link_size = 0, link_hash1 = 0, link_hash2 = 0, extra = 0;
    if (!links.ParseUrl(entries[i].link.c_str(), link_name, &link_size, &link_hash1, &link_hash2, &extra)) continue;
    if (static_cast<int64_t>(link_size) == size && link_hash1 == hash1 && link_hash2 == hash2 && link_name == name)
      return static_cast<int32_t>(i);
  }
  return -1;
}

void CoreMsgProtocol::OnGtjf(const CorePacketInfo& s, std::string_view body) {
  if (s.side != kCorePacketSidePasv || jfile_slots_.empty() || jfiles_.Entries().empty() || !LoggedIn(s)) return;
  const std::optional<GtjfLine> g = DecodeGtjf(body);
  if (!g || g->offset < 0 || g->offset >= g->size) return;
  RpjfLine answer;
  answer.slot = g->slot;
  answer.request_id = g->request_id;
  answer.serial = g->serial;
  JfileSendSlot* free_slot = nullptr;
  bool session_busy = false;
  for (JfileSendSlot& slot : jfile_slots_) {
    if (slot.sub_channel >= 0 && slot.local_index == s.local_index) session_busy = true;
    if (slot.sub_channel < 0 && free_slot == nullptr) free_slot = &slot;
  }
  const int32_t entry = session_busy ? -1 : FindJfileEntry(g->size, g->hash1, g->hash2, g->name);
  const int32_t packet_size = env_.config->core.JfilePacketSize;
  const uint32_t transfer_word = static_cast<uint32_t>(env_.now()) ^ env_.tick();
  // The sub-channels, sequence seed and key words the receiver expects.
  const std::optional<JfileSendParams> params = JfileSendFor(*g, transfer_word, packet_size);
  if (entry < 0 || free_slot == nullptr || !params) {
    SendAcknowledged(s, EncodeRpjf(answer));
    return;
  }
  answer.offer = true;
  answer.packet_size = static_cast<uint32_t>(packet_size);
  answer.value9 = g->value9;
  answer.size = static_cast<uint64_t>(g->size);
  answer.transfer_word = transfer_word;
  const std::string line = EncodeRpjf(answer);
  if (!env_.link->SendWithAck(s, line) && !env_.link->SendPlain(s, line)) return;
  PeerCoreLink::JfileSend send;
  send.path = jfiles_.Entries()[static_cast<size_t>(entry)].path;
  send.local_sub_channel = params->local_sub_channel;
  send.remote_sub_channel = params->remote_sub_channel;
  send.sequence_seed = params->sequence_seed;
  send.start = params->start;
  send.end = params->end;
  send.block_size = params->block_size;
  send.transfer_id = params->transfer_id;
  send.speed_limit = env_.config->client.Jfile_SpeedLimit;
  send.first_key = params->first_key;
  send.second_key = params->second_key;
  const int32_t sub_channel = env_.link->OpenJfileSend(s, send);
  if (sub_channel >= 0) *free_slot = JfileSendSlot{sub_channel, entry, s.local_index, s.remote_index};
  SendAdverts(s, 1);
}

void CoreMsgProtocol::PollJfileSlots() {
  for (JfileSendSlot& slot : jfile_slots_) {
    if (slot.sub_channel < 0 || env_.link->JfileStatus(slot.sub_channel) == 0) continue;
    env_.link->FreeJfile(slot.sub_channel);
    slot = JfileSendSlot{};
  }
}

int32_t CoreMsgProtocol::JfileTransfers() const {
  int32_t count = 0;
  for (const JfileSendSlot& slot : jfile_slots_) count += slot.sub_channel >= 0 ? 1 : 0;
  return count;
}

void CoreMsgProtocol::OnSwap(const CorePacketInfo& s, std::string_view body) {
  if (!LoggedIn(s) || pasv_total_ <= 0) return;
  const std::optional<SwapLine> request = DecodeSwap(body);
  if (!request || request->mode == 0) return;
  const bool ipv6 = s.ipv6 != 0;
  if (request->family != (ipv6 ? kSwapFamilyIpv6 : kSwapFamilyIpv4)) return;
  const int start = static_cast<int>((env_.tick() % kSwapTickModulus + static_cast<uint32_t>(s.local_index) *
                                      kSwapIndexStride) % static_cast<uint32_t>(pasv_total_));
  const int wanted = ipv6 ? kSwapIpv6Peers : request->mode == kSwapModeLogin ? kSwapIpv4PeersAtLogin : kSwapIpv4Peers;
  std::array<uint8_t, 16> addresses[kSwapIpv4PeersAtLogin] = {};
  uint16_t ports[kSwapIpv4PeersAtLogin] = {};
  const int found = env_.link->SwapPeers(ipv6, wanted, start, addresses, ports);
  if (found <= 0 && ipv6) return;
  SwapLine answer;
  answer.family = ipv6 ? kSwapFamilyIpv6 : kSwapFamilyIpv4;
  answer.mode = kSwapModeAnswer;
  answer.node_count = pasv_total_;
  answer.port_channels = static_cast<uint32_t>(pasv_total_);
  answer.filter = 255;
  const uint16_t default_port = env_.link->DefaultPort();
  // The asker is not told of itself: a node given its own endpoint would
  // open a session to itself.
  std::array<uint8_t, 16> asker{};
  uint16_t asker_port = 0;
  const bool asker_known = env_.link->PeerAt(s, &asker, &asker_port);
  for (int i = 0; i < found; ++i) {
    if (asker_known && ports[i] == asker_port && addresses[i] == asker) continue;
    const uint16_t port = ports[i] == default_port ? uint16_t{0} : ports[i];
    answer.entries.push_back(SwapEntry{SwapAddress(ipv6, addresses[i]), port});
  }
  if (answer.entries.empty() && ipv6) return;
  const std::string line = EncodeSwap(answer);
  if (line.empty() || line.size() > kSwapMaxAnswerBytes) return;
  if (s.packet_type == kCorePacketReliable && env_.link->SendWithAck(s, line)) return;
  env_.link->SendMessage(s, line);
}
