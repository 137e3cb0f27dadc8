// One datagram through the authentication server's checks and handlers
// (hello, request lines, acknowledgements, closes) against slots prepared
// before every input: one handshaken, one with its login pending, one
// logged in as a database user, one free. Then the receive thread's scans
// and the service work run on a clock moved on by the input.
//
// The first byte: bit 0 the sender's family, bit 1 a port other than the
// slots' own, bit 2 "build": the rest is made into a valid datagram (byte 1
// its type, byte 2 its slot, byte 3 how far its sequence lies from the
// slot's, then the plain payload) so that the request lines are reached;
// otherwise the rest is the datagram as it stands. Bit 3: the pending
// login's verdict is "accepted" (for a user already logged in), else a
// refusal. Bits 4-7 move the clock.
//
// Every datagram the server sends passes the checks of the codec, and while
// it handles a datagram it answers only its sender.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneAuth/AuthProtocol.h"
#include "TorvaneAuth/AuthServiceThread.h"

namespace {

constexpr int32_t kSlots = 4;
constexpr uint32_t kSenderIpv4 = 0x0A000001;
constexpr uint8_t kSenderIpv6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint16_t kSlotPort = 5000;
constexpr uint16_t kStrangerPort = 5001;
constexpr uint32_t kSessionKey = 0x31415926;
constexpr uint32_t kClientValue = 0x27182818;
constexpr uint32_t kSequence = 1000;

class CheckingLink : public AuthLink {
 public:
  int64_t now = 1'700'000'000;
  uint32_t tick = 10'000;
  const Endpoint* only_to = nullptr;  // while a datagram is handled

  int64_t NowSeconds() override { return now; }
  uint32_t Tick() override { return tick; }
  bool SendDatagram(const Endpoint& to, std::span<const uint8_t> bytes) override {
    AuthPacket packet;
    if (!CheckAuthPacket(bytes, &packet)) __builtin_trap();
    if (only_to != nullptr && !(to == *only_to)) __builtin_trap();
    return true;
  }
  bool PostToWorker(int32_t, uint32_t, WPARAM, LPARAM) override { return true; }
  void VerdictWritten(int32_t) override {}
  uint32_t Random32() override { return random_ = random_ * 1103515245u + 12345u; }

 private:
  uint32_t random_ = 1;
};

struct World {
  AuthContext context;
  CheckingLink link;

  World() {
    AuthConfig& config = context.config;
    config.max_online_user = kSlots;
    config.sql_thread_num = 2;
    config.admin_pass = "Secret";
    config.allow_guest_login = 1;
    config.guest_pass = "guest";
    config.warning_speed = 100000;
    config.min_share_size = 1 << 20;
    config.disable_multi_login = 1;
    // Every slot is one sender's here: the shares must not refuse it.
    config.address_slot_share = 100;
    config.account_slot_share = 100;
    std::string why;
    CompileSqlTemplate("UPDATE u SET d = d + ?_download?, u = u + ?_upload? WHERE id = ?_userid? AND g = ?_group?",
                       {SqlValue::kDownload, SqlValue::kUpload, SqlValue::kUserId, SqlValue::kGroup},
                       &config.update_down_up, &why);
    CompileSqlTemplate("UPDATE u SET ip = '?_ipaddr?', t = ?_onlinetime?, n = ?_download? WHERE name = '?_username?'",
                       {SqlValue::kUserName, SqlValue::kIpAddr, SqlValue::kUserId, SqlValue::kDownload,
                        SqlValue::kUpload, SqlValue::kOnlineTime},
                       &config.exit, &why);
    context.keys.identity = "fuzzidentity";
    context.AllocateTables();
  }

  void Prepare(const Endpoint& peer, bool accepted) {
    context.login_guard.Forget();  // each input from the same start
    for (int32_t i = 0; i < kSlots; ++i) {
      AuthUserSlot& slot = context.slots[i];
      Aio_ResetSlot(slot);
      slot.peer = peer;
      slot.wire_slot = static_cast<uint32_t>(i);
      slot.session_key = kSessionKey;
      slot.client_value = kClientValue;
      slot.sequence = kSequence;
      slot.login_time = link.now;
      slot.last_activity_time = link.now;
      slot.last_update_time = link.now - 1000;
      slot.user_name = "alice";
      slot.updt_reply_value = 7;
      slot.used = i < 3 ? 1 : 0;
      slot.state = static_cast<uint8_t>(i + 1 <= 3 ? i + 1 : 0);
    }
    context.slots[1].login_token = 9;
    context.slots[1].user_id = 5;
    context.slots[1].verdict = accepted ? kVerdictAccepted : kVerdictNoRow;
    context.slots[2].user_id = 5;
    context.slots[2].unbooked_download = 1 << 20;
    context.slots[2].unbooked_upload = 3 << 20;
    context.slots.Reindex();
    context.download_total = 0;
    context.upload_total = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static World* world = new World();
  const uint8_t mode = data[0];
  const bool ipv6 = (mode & 1) != 0;
  const Endpoint peer = ipv6 ? Endpoint::V6(kSenderIpv6, kSlotPort) : Endpoint::V4(kSenderIpv4, kSlotPort);
  const Endpoint sender = (mode & 2) != 0 ? (ipv6 ? Endpoint::V6(kSenderIpv6, kStrangerPort)
                                                  : Endpoint::V4(kSenderIpv4, kStrangerPort))
                                          : peer;
  world->Prepare(peer, (mode & 8) != 0);
  AuthProtocol protocol(world->context, world->link);
  AuthServiceCycle cycle(world->context, world->link);

  std::vector<uint8_t> datagram(data + 1, data + size);
  if ((mode & 4) != 0 && size >= 4) {
    const auto type = static_cast<AuthPacketType>(data[1]);
    const uint32_t slot = data[2] % (kSlots + 1);
    const uint32_t sequence = kSequence + static_cast<int8_t>(data[3]);
    const std::span<const uint8_t> plain(data + 4, size - 4);
    datagram.assign(kAuthHeaderBytes + plain.size(), 0);
    const bool hello = type == AuthPacketType::kHello;
    const size_t built = BuildAuthPacket(datagram.data(), type, sequence, slot, plain, hello ? 0 : kSessionKey,
                                         sequence);
    datagram.resize(built);
  }
  world->link.only_to = &sender;
  protocol.HandleDatagram(sender, datagram);
  world->link.only_to = nullptr;

  const uint32_t seconds = mode >> 4;
  for (int step = 0; step < 4; ++step) {
    world->link.now += seconds * 4;
    world->link.tick += seconds * 4000 + 301;
    protocol.Poll();
    cycle.RunCycle(static_cast<uint64_t>(step + 1) * 6);
    cycle.AnswerVerdict(1);
  }
  protocol.ClosingScan();
  for (int32_t i = 0; i < world->context.worker_count; ++i) {
    SqlCommand command;
    bool more = true;
    while (more && world->context.workers[i].Pop(&command, &more)) {
      if (command.statement == nullptr || command.parameters.size() != command.statement->parameters.size()) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
