// The node tab's Add peer and Add broadcast: the input dialog asks for the
// node or the range, then the state's commands add it. Window thread.
#pragma once

class TorvaneClientState;
class wxWindow;

// Asks for an address and a port; true when the core was handed the node.
bool OnNodeAddPeer(wxWindow* parent, TorvaneClientState& state);
// Asks for the address of a range, its count and whether it is a whole
// range; true when the core took the range.
bool OnNodeAddBroadcast(wxWindow* parent, TorvaneClientState& state);
