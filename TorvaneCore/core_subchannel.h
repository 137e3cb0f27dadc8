// What the three parties of a Jfile transfer share: the open call (on the
// host's thread), the receive threads (code 15, 18 and 19 packets), the
// sub-data thread (units as packets) and the Jfile thread (files and blocks).
// The slot states and results, finding a channel by the identifiers its
// packets carry, the acknowledgement of a block packet, and the test a host's
// file name must pass.
#pragma once

#include <cstdint>

#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_wire.h"

// Jfile slot states.
inline constexpr int32_t kJfileFree = 0;
inline constexpr int32_t kJfileOpening = 1;
inline constexpr int32_t kJfileHeadPhase = 2;
inline constexpr int32_t kJfileDataPhase = 3;
inline constexpr int32_t kJfileNextBlock = 4;

// A unit's result as the sub-data layer reports it to the Jfile slot.
inline constexpr int32_t kUnitUnderWay = 0;
inline constexpr int32_t kUnitDone = 1;
inline constexpr int32_t kUnitFailed = -1;

// The end code of a range that went through whole.
inline constexpr int32_t kJfileEndCode = 888;
// What the status call answers for a finished slot without it.
inline constexpr int32_t kJfileStatusFailed = -2;

inline constexpr int32_t kJfileMinBlockSize = 8192;
inline constexpr int32_t kJfileMaxBlockSize = 1048576;
// A speed limit at or below this is no limit.
inline constexpr int32_t kJfileNoSpeedLimit = 4096;
// The receiving side writes the range into the host's name with this added.
inline constexpr const char* kJfileTempSuffix = ".jf$";

// Results of the open call.
inline constexpr int32_t kJfileOpenNotRunning = -1;
inline constexpr int32_t kJfileOpenBadBlockOrNoSlot = -2;
inline constexpr int32_t kJfileOpenNoSubData = -3;
inline constexpr int32_t kJfileOpenBadArgument = -4;  // file name, range or sub-channel number
inline constexpr int32_t kJfileOpenPortIndex = -5;
inline constexpr int32_t kJfileOpenPasvIndex = -6;
inline constexpr int32_t kJfileOpenPortSession = -7;
inline constexpr int32_t kJfileOpenPasvSession = -8;
inline constexpr int32_t kJfileOpenDuplicate = -10;

// The identifiers a sub-channel packet names its channel by, seen from the
// receiving node: its own slot (side and index), the peer's index for the
// session, and the two sub-channel numbers as this node numbers them.
struct SubChannelKey {
  bool pasv = false;
  uint32_t owner_slot_index = 0;
  int32_t remote_index = 0;
  uint8_t local_sub_channel = 0;
  uint8_t remote_sub_channel = 0;

  // The key of a packet received on a slot: header byte 3 is this node's
  // number, byte 2 the peer's.
  static SubChannelKey OfPacket(const CoreHeader& header);
};

// Whether a used, open channel is the one `key` names (its lock held).
bool SubChannelMatches(const CoreSubDataChannel& channel, const SubChannelKey& key);

// The index of the used, open channel that `key` names, each channel read
// under its lock; -1 when none. `session_id` (may be null) gets its session
// id.
int32_t FindSubDataChannel(CoreSubDataChannel* table, int32_t count, const SubChannelKey& key,
                           int32_t* session_id);

// The identity of a received block packet.
SubChannelPacketId SubChannelPacketIdOf(const CoreHeader& header);
// The acknowledgement of a block packet: its header turned round (indices
// and sub-channel bytes swapped), code 19, word A its length, words B and C
// as received. `from_pasv` tells the side of the acknowledging slot.
CoreHeader SubChannelAckHeader(bool from_pasv, const SubChannelPacketId& packet);

// Whether the host's file name may be opened for a transfer: not empty, no
// control byte, no ".." among its parts (split at "/" and "\"), and a final
// name after the last separator that is neither empty nor ".".
bool JfilePathAcceptable(const char* path);
