// The nodes behind the node tab: a snapshot of the port sessions whose node
// has logged in, copied from the core's per-session blocks, the texts of
// their rows and their sort order. The view only draws the rows; row i
// always shows element i of the state's `nodes`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_records.h"
#include "TorvaneP2p/data/hobby_table.h"

class ClientCore;

inline constexpr size_t kNodeListColumns = 19;
// Images of the node rows.
inline constexpr int kNodeImageGuest = 0;
inline constexpr int kNodeImageUser = 1;
inline constexpr int kNodeImageServer = 2;

// Every port session of the core with a completed login, its blocks copied
// under the session's lock.
std::vector<TorvaneNodeDataClass> SnapshotNodes(ClientCore& core);

std::array<std::string, kNodeListColumns> NodeRowTexts(const TorvaneNodeDataClass& node, int row,
                                                       const HobbyTable& hobbies, bool private_mode);
int NodeRowImage(const TorvaneNodeDataClass& node);
std::string NodeShareSizeText(int64_t size);
// The text of the node's detail box, from its row's texts.
std::string NodeDetailText(const std::array<std::string, kNodeListColumns>& row);
// True when a goes before b, ascending, by the column's key.
bool CompareNodeData(const TorvaneNodeDataClass& a, const TorvaneNodeDataClass& b, uint32_t column);
