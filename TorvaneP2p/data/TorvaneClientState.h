// The whole client state in one object: settings, paths, every list with its
// lock, the peer cache, hobby table, column widths, auto-share choice,
// counters and flags. It holds no window: where the client talks to its
// window it goes through the ClientWindowSink it was made with. Exactly one
// exists while the client runs; worker threads reach it through g_pMainDlg.
//
// Threads: the window thread owns the object and everything not marked
// otherwise. Worker threads touch only the lists under their own locks, the
// traffic counters, the atomic flags, and settings (read-only once started).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/data/ClientWindowSink.h"
#include "TorvaneP2p/data/auto_share.h"
#include "TorvaneP2p/data/client_records.h"
#include "TorvaneP2p/data/client_settings.h"
#include "TorvaneP2p/data/hobby_table.h"
#include "TorvaneP2p/data/log_list.h"
#include "TorvaneP2p/data/peer_cache.h"
#include "TorvaneP2p/data/share_commands.h"
#include "TorvaneP2p/engine/MsgThread.h"
#include "TorvaneP2p/engine/MsgThreadContext.h"
#include "peer_commands/peer_commands.h"
#include "TorvaneP2p/engine/search_result_list.h"
#include "share/share_processing.h"
#include "base/KX_DnsCache.h"
#include "base/KX_IniRW.h"
#include "base/KX_Lock.h"

// A list of the client state and the lock that guards it. Every reader and
// writer holds `lock` while it touches `items`.
template <typename T>
struct LockedList {
  KX_Lock lock;
  std::vector<T> items;
};

struct SearchOptions {
  int64_t min_size = 0;
  int64_t max_size = 0;
  int32_t resource_type = 2;  // all
  int32_t start_node = 100;
  int32_t max_nodes = 0;
};

class ClientAuthentication;
class ClientCore;
class ClientTransfers;

// The steps of a start in their order; the window shows the one under way.
enum class StartStep : uint8_t {
  kStopped,
  kPrepare,
  kPrivateLogin,
  kCreateCore,
  kLoadSharesAndSettings,
  kBuildSlots,
  kStartMsgThread,
  kStartNetworkCore,
  kLoadTasks,
  kStarted,
};
// What a step does, as the status line says it.
const char* StartStepText(StartStep step);

struct ListSortState {
  uint32_t column = 0;
  uint8_t descending = 0;
};

class TorvaneClientState {
 public:
  // `program_folder` ends with a separator: the shipped settings files, the
  // language files and the hobby table are found there.
  TorvaneClientState(ClientWindowSink& sink, std::string program_folder);
  TorvaneClientState(const TorvaneClientState&) = delete;
  TorvaneClientState& operator=(const TorvaneClientState&) = delete;
  ~TorvaneClientState();

  ClientWindowSink& Sink() { return sink_; }

  // A path in the data folder ("torvaneset/..." names of client_files.h).
  std::string DataPath(std::string_view name) const { return std::string(data_folder).append(name); }
  std::string ProgramPath(std::string_view name) const { return std::string(program_folder).append(name); }
  // The peer-cache file of the current mode (private mode, IP version).
  std::string PeerCachePath() const;
  // Window thread: appends a log line. Any thread: QueueLogLine.
  void AddLogLine(std::string_view text) { log.AddLine(text); }
  void QueueLogLine(std::string_view text) { log.QueueLine(text); }
  bool IsInDenyList(std::string_view text) const;
  // Ctrl+Alt+L: every deny-list entry as a log line.
  void OnShowDenyList();

  // The data files of the data folder, read into and written from the state
  // (window thread; the list files take their list's lock).
  // ReadSettings names a settings file it cannot read (or a value that is
  // no number) in the log unless `tell_warnings` is false.
  bool ReadSettings(bool tell_warnings = true);
  bool WriteSettings();
  int LoadTaskList();
  // A task list that cannot be written (a full or unwritable data folder)
  // is named in the log and stays in memory; `task_list_saved` tells.
  bool SaveTaskList();
  // Any thread (a download that ended): the same save, its failure queued
  // to the log; `task_list_saved` is left to the window thread's saves.
  bool SaveTaskListFromWorker();
  bool LoadShareList();
  bool SaveShareList();
  // Saves the share list from a worker thread; a failure is queued to the
  // log.
  bool SaveShareListFromWorker();
  int ReadPendingShareList();
  bool LoadAutoShare();
  bool SaveAutoShare();
  void LoadHobbyTable();
  void LoadListColumnWidths();
  bool SaveListColumnWidths();

  // ---- start and stop (engine/client_start_stop.cpp; window thread) ----
  // Starts the client: private-mode login, the core, shares and settings,
  // slots, the message thread, the core's start and its peers. Does nothing
  // while started. True when the client runs. The same as BeginStart, then
  // FinishStart with what StartNetworkCore answered.
  bool StartCore();
  // Every step up to the core's own start. False when one failed; the
  // client is stopped again then (the log says why).
  bool BeginStart();
  // The core's start (its sockets, the router's port mapping, its
  // threads): the one long wait of a start. Any thread, between BeginStart
  // and FinishStart or StopCore; it touches nothing but the core.
  bool StartNetworkCore();
  // The rest of a start after StartNetworkCore answered `core_started`:
  // the core is handed to the message thread and gets the peers of the
  // tasks and of the last run. A failed core start stops the client.
  bool FinishStart(bool core_started);
  // Undoes every step of a start, also of a failed one.
  void StopCore();
  // WM_START_CORE and WM_STOP_CORE.
  void OnStartCoreMsg();
  void OnStopCoreMsg();
  // The exit command: stops, saves the column widths and the tasks.
  void OnExit();
  // The two identity words and the transfer port offset of this run.
  void MakeNodeIdentity();
  // Probe ranges around the local IPv4 network.
  void AddBroadcastTargets();
  bool CoreUp() const { return core != nullptr; }
  // WM_SCHEDULE_TASKS: the attached transfer part's scheduler.
  void ScheduleTasks(WPARAM wparam);

  // ---- private mode (auth/private_mode_watch.cpp; window thread) ----
  // With the status line: the run's traffic since the last call goes to the
  // authentication client while it is logged in.
  void ReportTrafficToAuth();
  // Once a minute: a changed network key goes to the core, the permitted
  // flags follow the login's attributes, and a run whose login is lost is
  // stopped (WM_STOP_CORE).
  void WatchPrivateMode();

  // ---- node list (engine/node_list.cpp; window thread) ----
  // Takes a snapshot of the logged-in nodes into `nodes`; the number of
  // rows. Without a core or while stopped: 0, and `nodes` is kept.
  int FillNodeList();
  // A click on a column of the node list: sorts `nodes` by it.
  void SortNodeList(uint32_t column);
  // A click on a column of the result list.
  void SortResultList(uint32_t column);

  // ---- node commands (engine/node_commands.cpp; window thread) ----
  // `chosen` are indices into `nodes`; the view's conditions (which tab is
  // shown) are the window's to check before it calls.
  void OnPing(const std::vector<int>& chosen);
  void OnDumpResource(const std::vector<int>& chosen);
  void OnNodeSwap(const std::vector<int>& chosen);
  void OnNodeDisconnect(const std::vector<int>& chosen);
  void OnNodeUpload(const std::vector<int>& chosen);
  void OnNodePress(const std::vector<int>& chosen);
  void OnNodeResource(const std::vector<int>& chosen);
  // `ask_text` shows the input dialog: nullopt when it was cancelled.
  using TextAsker = std::function<std::optional<std::string>()>;
  void OnNodeMessage(const std::vector<int>& chosen, const TextAsker& ask_text);
  void OnBroadcastMessage(const TextAsker& ask_text);

  // ---- search commands (engine/search_commands.cpp; window thread) ----
  // The number of nodes that took the line; -1 when nothing was sent.
  int OnSearch(std::string_view text);
  int OnKeySearch(std::string_view key, int64_t size, int32_t max_sends);
  int BroadcastAutoShare();

  // ---- share command (data/share_commands.cpp; window thread) ----
  // The share list can be changed only while the client is stopped and no
  // processing runs; the operations that change it do nothing otherwise.
  // The share editor over the share list, with the files waiting in
  // "tmpshare.txt"; after OK the list and the auto-share choice are saved.
  void OnShare(const ShareEditorView& editor);
  // Ctrl+S: the editor without a core, else the share report.
  void OnShareKey(const ShareEditorView& editor, const ShareReportView& report);
  // WM_OPEN_SHARE_DIALOG: the editor unless the client is started; 0.
  int OnOpenShareDialogMsg(const ShareEditorView& editor);
  // Adds the files as pending shares (Zt, or Jfile for an empty file):
  // skips files that cannot be examined, that are listed already and, with
  // `skip_zt_files`, hash files. A path the share list cannot hold is
  // refused with a log line. The number added; -1 when the list cannot be
  // changed now.
  int AddShareFiles(const std::vector<std::string>& paths, bool skip_zt_files);
  // Every file of the folder tree, as AddShareFiles.
  int AddShareFolder(const std::string& folder, bool skip_zt_files);
  // Removes the records of `rows` (indices into the share list).
  bool RemoveShares(std::vector<int> rows);
  // Starts processing the share list on the share worker; its progress
  // goes to the window as WM_PROC_PROGRESS and is read from
  // `share_process`. False when the client is started, a run is going or
  // the thread cannot start.
  bool StartShareProcessing(uint8_t check_mode);
  // Stops a run (the file being hashed is marked failed) and waits for it.
  void StopShareProcessing();
  // Waits for a run to end by itself.
  void WaitShareProcessing();
  bool ShareProcessingRunning() const { return share_worker_.Running(); }
  // The editor's OK: saves the share list, empties "tmpshare.txt" and
  // takes the auto-share choice.
  void AcceptShareEditor(const ShareEditorState& choice);
  // The report's choice: the file is shared automatically from `now` on,
  // started at once while the client runs.
  void ChooseAutoShareFile(const KX_UResourceClass& file, int64_t share_seconds, int64_t now);

  // ---- paths ----
  std::string program_folder;  // with its final separator
  std::string data_folder;     // with its final separator; empty until prepared
  std::string settings_file;
  std::string static_peer_file;
  std::string user_peer_file;
  std::string static_broadcast_file;
  std::string auto_broadcast_file;  // the private-mode name while private

  // ---- settings (window thread writes; workers read once started) ----
  ClientSettings client_settings;
  CoreSettingsRecord core_settings;
  // Guards the settings file "torvane.ini": every read and rewrite of it by
  // the client state holds it (the window thread's setting command and
  // start, and any worker that rereads the file).
  KX_Lock settings_lock;
  SearchOptions search_options;
  ListSortState sort_state;
  KX_IniRW language_file;

  // ---- lists ----
  // Each lock guards its list. Shares: the window thread edits them; the
  // message thread (search answers) and the upload threads read them.
  LockedList<KX_UResourceClass> shares;
  // Results: the message thread adds answers; the window thread shows and
  // empties them (the list has its own lock).
  SearchResultList results;
  // Tasks: the window thread (commands, scheduler) and the download threads
  // (a copy at their start, the result at their end).
  LockedList<KX_TorvaneUnionTaskClass> tasks;
  // AdvUrlQueue: the message thread adds page addresses; the window thread
  // takes them.
  LockedList<std::string> advertisement_queue;
  std::vector<TorvaneNodeDataClass> nodes;      // window thread
  ClientLogList log;                            // LogLineQueue and the log lines
  std::vector<std::string> deny_list;           // DenyList: loaded at start-up, then read-only
  PeerCacheTable peer_cache{};                  // window thread
  HobbyTable hobbies;
  ColumnWidths column_widths;
  AutoShareState auto_share;
  // The counters of the current or last share processing run: the worker
  // writes them, the window thread reads them.
  ShareProcessBlock share_process;
  // Guards auto_share while the client runs: the window thread, the
  // auto-share thread and the message thread (which only tries it).
  KX_Lock auto_share_lock;
  KX_DnsCache dns_cache;

  // ---- counters ----
  std::atomic<int64_t> task_serial_counter{0};  // raised for every task made or loaded
  // Traffic of the current run: the transfer threads add to it, the window
  // thread zeroes it at each start and stop.
  std::atomic<uint64_t> uploaded_bytes{0};
  std::atomic<uint64_t> downloaded_bytes{0};
  uint64_t reported_upload = 0;
  uint64_t reported_download = 0;
  int64_t authorization_lost_minutes = 0;
  uint32_t active_node_count = 0;
  int32_t second_counter = 0;
  int32_t advertisement_ticks = 0;
  int32_t advertisement_switch = 0;
  int32_t last_asked_node = -1;
  int64_t last_node_request_time = 0;
  int64_t last_keep_alive_time = 0;
  int64_t last_broadcast_message_time = 0;
  uint16_t transfer_port_offset = 0;
  uint64_t network_key_in_use = 0;
  std::array<uint64_t, 2> node_identity{};
  std::string current_advertisement;
  std::array<char, 1024> core_error_text{};

  // ---- flags ----
  uint8_t started = 0;
  bool task_list_saved = true;  // by the last SaveTaskList
  // The step of the start under way; kStarted once started, kStopped
  // otherwise. Written by the window thread.
  std::atomic<StartStep> start_step{StartStep::kStopped};
  uint8_t hand_over = 0;
  uint8_t download_permitted = 1;
  uint8_t upload_permitted = 1;
  uint8_t status_toggle = 0;
  uint8_t keep_alive_toggle = 0;
  uint8_t web_button_enabled = 1;
  std::atomic<uint8_t> debug_mode{0};  // read by the message thread

  // ---- engine ----
  // The overlay core: made and freed only by StartCore and StopCore on the
  // window thread, while the message thread does not use it.
  std::unique_ptr<ClientCore> core;
  MsgThreadContext msg_block;
  MsgThread msg_thread;
  // The values of the private-mode login of this run (written before the
  // message thread starts).
  PrivateLoginValues private_values;
  // Parts attached before the start; null without them.
  ClientTransfers* transfers = nullptr;
  ClientAuthentication* authentication = nullptr;
  // Makes the core of a start (tests hand in their own).
  std::function<std::unique_ptr<ClientCore>()> core_factory;
  // Runs on the thread of StartNetworkCore just before the core's own
  // start; empty but in tests, which hold a start there to act while it is
  // certainly under way. Set before the start.
  std::function<void()> before_network_core_start;
  // The pauses of the node commands between choosing and sending.
  std::function<void(uint32_t)> command_pause;

 private:
  struct ShareTotals {
    uint32_t zt_shares = 0;
    uint32_t jfile_shares = 0;
    uint64_t size = 0;
  };
  // The files the core starts with, fixed before its start.
  struct CoreStartFiles {
    std::string program_folder, settings, static_peers, static_broadcast, user_peers, auto_broadcast;
    bool no_broadcast = false;
  };
  // The steps of BeginStart and FinishStart, in their order.
  void EnterStartStep(StartStep step);
  bool StartFailed();
  void PrepareStart();
  bool LogInPrivateMode();
  bool CreateCore();
  ShareTotals LoadSharesAndSettings(bool private_mode);
  bool BuildTransferSlots();
  bool StartMsgThread(const ShareTotals& totals, bool private_mode);
  void LoadTaskPeers();

  CoreStartFiles core_start_files_;
  ClientWindowSink& sink_;
  // Started and stopped by the window thread only.
  ShareProcessWorker share_worker_;
};

// The one client state of the process, set by its constructor.
extern TorvaneClientState* g_pMainDlg;
