// The server half of every channel: it waits for the peer's command, serves
// it (a block with its hash and packing, the hash list, a bitmap of its
// finished blocks, its peer list, its finished count) and waits for the
// next one; after "quit" it answers "200 goodbye" and closes. A malformed
// command gets no answer: the channel is released.
//
// The half moves on each time the net thread reports its job done; a pass
// over a channel whose job still runs leaves it alone.
#pragma once

#include <cstdint>
#include <memory>

#include "Ztp2p/ZtSessionCommands.h"
#include "Ztp2p/ZtTaskContext.h"

namespace ztp2p {

// Steps of the server half (ZtChannelHalf::step).
enum ZtServerStep : int32_t {
  kZtServerIdle = 0,
  kZtServerReady = 1,
  kZtServerCommand = 12,     // a command is awaited
  kZtServerReply = 13,       // the reply is on its way
  kZtServerData = 14,        // the block or the hash list is on its way
  kZtServerReadyAgain = 16,
};

class ZtServerHalf {
 public:
  explicit ZtServerHalf(ZtTaskContext& context) : c_(context) {}
  ZtServerHalf(const ZtServerHalf&) = delete;
  ZtServerHalf& operator=(const ZtServerHalf&) = delete;

  // One pass over channel `i`: takes the channel's lock and, when the
  // session is established and the half's last job has ended, takes the
  // next step.
  void Pass(uint16_t i);

  // Reads the block wanted next, outside every channel lock: the block the
  // last read command asked for, while its reply is on its way, or the one
  // a lone reader is guessed to ask for next (see GuessNext), while the
  // data of the one before goes out. The data step then takes it instead
  // of reading it then. Called after each pass.
  void ReadAhead();

 private:
  // The one block read ahead (for whichever channel asked last).
  struct AheadBlock {
    std::unique_ptr<uint8_t[]> buffer;  // of the half buffer's size
    uint32_t block = 0;
    uint32_t length = 0;
    bool asked = false;  // by a read command, not guessed
    bool wanted = false;
    bool ready = false;
  };

  void Step(ZtChannel& ch, uint16_t i);
  void AfterReply(ZtChannel& ch, uint16_t i);
  void ReceiveCommand(ZtChannel& ch, uint16_t i);
  void ServeCommand(ZtChannel& ch, uint16_t i);
  void SendReply(ZtChannel& ch, uint16_t i, ZtHalfPhase then, const std::string& line);
  void SendServedData(ZtChannel& ch, uint16_t i);
  void WantAhead(uint32_t block, bool asked);
  void GuessNext(uint16_t channel, uint32_t block);
  bool PutHashList(ZtChannelHalf& h);

  void Serve(ZtChannel& ch, uint16_t i, const ZtReadCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtHashCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtSwipCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtCkbkCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtGoobCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtNoopCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtQuitCommand& command);
  void Serve(ZtChannel& ch, uint16_t i, const ZtUnknownCommand& command);

  ZtTaskContext& c_;
  AheadBlock ahead_;
  // The channel and block of the last data that went out.
  uint16_t lastChannel_ = UINT16_MAX;
  uint32_t lastServed_ = 0;
};

}  // namespace ztp2p
