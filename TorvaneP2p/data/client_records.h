// The client's value records: download tasks, search results, connected
// nodes and seed candidates (a shared file's record is the share library's).
// The lists of the client state hold them by value, sort them and move them
// with their copy operations; the records have no locks of their own (each
// list's lock guards its records). Texts are UTF-8; times are seconds since
// 1970.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneCore/include/TorvaneCoreRecords.h"
#include "share/share_record.h"

// Task types and states.
inline constexpr uint8_t kTaskTypeZt = 0;
inline constexpr uint8_t kTaskTypeJfile = 1;
inline constexpr uint8_t kTaskTypeNimb = 2;
inline constexpr uint8_t kTaskWaiting = 0;
inline constexpr uint8_t kTaskWorking = 1;
inline constexpr uint8_t kTaskDone = 2;
inline constexpr uint8_t kTaskFailed = 255;

// One download task.
class KX_TorvaneUnionTaskClass {
 public:
  KX_TorvaneUnionTaskClass() = default;
  KX_TorvaneUnionTaskClass(const KX_TorvaneUnionTaskClass&) = default;
  KX_TorvaneUnionTaskClass(KX_TorvaneUnionTaskClass&&) = default;
  KX_TorvaneUnionTaskClass& operator=(const KX_TorvaneUnionTaskClass&) = default;
  KX_TorvaneUnionTaskClass& operator=(KX_TorvaneUnionTaskClass&&) = default;
  virtual ~KX_TorvaneUnionTaskClass() = default;

  uint8_t in_use = 0;
  uint8_t reserved2 = 0;
  uint8_t number = 0;  // set by the user, 0..255
  uint8_t type = kTaskTypeZt;
  uint8_t break_continue = 0;
  uint8_t verify = 0;
  uint8_t reserved_flag7 = 0;  // 1 when created; kept in the task file
  uint8_t loop_count = 0;      // starts by the scheduler
  uint8_t ipv6 = 0;            // created while the core ran over IPv6
  uint8_t paused = 0;
  uint8_t state = kTaskWaiting;
  uint8_t reserved_flag12 = 0;  // 1 when created and when loaded
  int16_t slot = -1;            // download slot running the task
  int16_t reserved14 = 0;       // kept in the task file
  int64_t reserved15 = 0;       // kept in the task file
  int64_t added_time = 0;
  int64_t last_end_time = 0;  // not kept in the file
  int64_t size = 0;
  uint64_t serial = 0;  // from the state's task counter
  std::string name;
  std::string link;  // Zt link (type 0) or nimb link (type 2)
  std::string folder;         // save folder, ends with a separator
  std::string resolved_link;  // nimb tasks: the Zt link the serving node gave
  std::string last_error;     // last result line of the download thread
  std::string last_cause;     // the storage fault behind it, when there was one
};

// One search result.
class KX_TorvaneUnionResClass {
 public:
  KX_TorvaneUnionResClass() = default;
  KX_TorvaneUnionResClass(const KX_TorvaneUnionResClass&) = default;
  KX_TorvaneUnionResClass(KX_TorvaneUnionResClass&&) = default;
  KX_TorvaneUnionResClass& operator=(const KX_TorvaneUnionResClass&) = default;
  KX_TorvaneUnionResClass& operator=(KX_TorvaneUnionResClass&&) = default;
  virtual ~KX_TorvaneUnionResClass() = default;

  uint8_t valid = 0;
  uint8_t type = 0;  // 0 Zt, 1 Jfile, 2 nimb, 4 web site
  uint8_t high = 0;
  uint16_t node_attribute = 0;
  int64_t from_user_id = 0;
  int64_t time_found = 0;
  int64_t size = 0;
  std::string name;
  std::string link;
};

// One connected node, copied from the core's per-session blocks.
class TorvaneNodeDataClass {
 public:
  TorvaneNodeDataClass() = default;
  TorvaneNodeDataClass(const TorvaneNodeDataClass&) = default;
  TorvaneNodeDataClass& operator=(const TorvaneNodeDataClass&) = default;
  virtual ~TorvaneNodeDataClass() = default;

  uint8_t reserved0 = 0;
  uint8_t reserved1 = 0;
  uint16_t check_word = 0;
  int32_t channel = -1;  // port channel index of the session
  uint32_t session_id = 0;
  AppNodeBasicStruct basic{};
  AppNodeAdvanceStruct advance{};
};

// Status of a seed candidate in a slot's answer queue.
inline constexpr uint16_t kSubMsgNew = 0;
inline constexpr uint16_t kSubMsgAnswered = 1;
inline constexpr uint16_t kSubMsgAsksSent = 100;
inline constexpr uint16_t kSubMsgStztSent = 101;

// One seed candidate queued for a download slot.
class KX_SubMsgData {
 public:
  KX_SubMsgData() = default;
  KX_SubMsgData(const KX_SubMsgData&) = default;
  KX_SubMsgData& operator=(const KX_SubMsgData&) = default;
  virtual ~KX_SubMsgData() = default;

  uint8_t used = 0;
  uint8_t ipv6 = 0;
  uint16_t check_word = 0;
  uint16_t port = 0;  // announced transfer port, 0 when none
  uint16_t status = kSubMsgNew;
  uint32_t local_channel = 0;
  uint32_t remote_channel = 0;
  uint32_t session_id = 0;
};
