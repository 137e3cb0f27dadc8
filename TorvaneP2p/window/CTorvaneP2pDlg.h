// The client's main window: a view over the client state. Five tabs (nodes,
// search results, tasks, log) show the state's lists as virtual report
// lists; the menus, accelerators and action buttons run the state's
// commands; the one-second timer drives the status lines and the task
// scheduler. The window is the state's ClientWindowSink: worker threads post
// window messages, which arrive here as wx events on the window thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wx/listctrl.h>
#include <wx/timer.h>

#include "TorvaneP2p/data/ClientWindowSink.h"
#include "TorvaneP2p/auth/KX_TorvaneAuth.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/engine/manual_peers.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/window/link_handover.h"
#include "TorvaneP2p/window/sound_player.h"
#include "TorvaneP2p/window/task_rows.h"
#include "base/KX_Lock.h"
#include "window_layer/CSmartImageList.h"
#include "window_layer/JqTrayDialog.h"
#include "window_layer/SleepInhibitor.h"
#include "window_layer/window_messages.h"

class CExplorertaskadv;
class wxButton;
class wxNotebook;
class wxStaticText;
class wxTextCtrl;
class wxMenu;
class wxMenuBar;

// A report list whose rows are kept here as texts and drawn on demand.
class ClientListView : public wxListCtrl {
 public:
  ClientListView(wxWindow* parent, int id, long extra_style = 0);
  void SetColumns(const std::vector<std::string>& heads, const std::vector<int32_t>& widths);
  // The columns' widths as they are now into `widths` (grown to the column
  // count when shorter); entries past the list's columns become 0.
  void ReadWidths(std::vector<int32_t>& widths) const;
  // The inner window that draws the rows and gets their clicks.
  wxWindow* RowsWindow();
  // The column under `x` (unscrolled, from the rows' left edge); -1 for none.
  int ColumnAt(int x) const;
  // Shows `rows` as they stand now.
  void Redraw();
  // Indexes of the selected rows, ascending.
  std::vector<int> Selected() const;
  void SelectAll();
  // Selects exactly these rows.
  void SelectOnly(const std::vector<int>& chosen);

  std::vector<std::vector<std::string>> rows;
  // The image of each row (-1: none); rows without an entry have none.
  std::vector<int> images;

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;
};

// Posted by the hand-over thread: links wait in the window's queue.
inline constexpr uint32_t WM_LINK_HANDED_OVER = 0x8066;
// Another start of the program on the same data folder asks for the window.
inline constexpr uint32_t WM_SHOW_ASKED = 0x8067;

class CTorvaneP2pDlg : public JqTrayDialog, public ClientWindowSink {
 public:
  // `user_folder` holds the data folder ("TorvaneP2p/"); `program_folder`
  // (with its final separator) the shipped files.
  CTorvaneP2pDlg(const std::string& user_folder, const std::string& program_folder);
  ~CTorvaneP2pDlg() override;

  // ClientWindowSink.
  void PostWindowMessage(uint32_t message, WPARAM wparam, LPARAM lparam) override;
  void ShowMessage(const std::string& text) override;
  bool AskOkCancel(const std::string& text) override;
  void SetClipboardText(const std::string& text) override;
  void PostQuit(uint32_t delay_ms) override;

  // Window thread. Starts the client unless it runs or a start is under
  // way: the steps up to the core's start run at once, the core's start on
  // a thread of its own, and the rest when it has answered. The status line
  // shows the step under way.
  void StartClient();
  // Stops the client; during a start, once the core's start has answered.
  void StopClient();
  // True from StartClient until the start has ended (or was stopped).
  bool StartUnderWay() const { return start_thread_.joinable(); }
  // Hands a link to the new-task command, as a link handed over by another
  // start of the program.
  void TakeHandedOverLink(const std::string& link);

  TorvaneClientState& State() { return state_; }
  TorvaneTransfers& Transfers() { return transfers_; }
  int SelectedTab() const;
  void SelectTab(int tab);
  // What the tests look at and click.
  ClientListView* NodeList() const { return node_list_; }
  ClientListView* ResultList() const { return result_list_; }
  ClientListView* TaskList() const { return task_list_; }
  ClientListView* LogList() const { return log_list_; }
  wxTextCtrl* KeyWordEdit() const { return key_words_; }
  wxButton* GoButton() const { return go_button_; }
  wxButton* MoreButton() const { return more_button_; }
  wxButton* ActionButton(int k) const { return action_buttons_[static_cast<size_t>(k)]; }
  wxNotebook* Tabs() const { return tabs_; }
  // The web tab (null without a start address) and the advertisement pane
  // (null until the first advertisement is shown).
  CExplorertaskadv* WebTab() const { return web_tab_; }
  CExplorertaskadv* AdvertPane() const { return advert_pane_; }
  wxButton* WebButton() const { return web_button_; }
  // Where the Web button's search page is opened (the desktop's browser
  // unless a test puts its own opener here).
  // Open website opens its addresses there too.
  void SetAddressOpener(AddressOpener open) { open_address_ = std::move(open); }
  // Where Open folder opens a folder (the desktop's file manager unless a
  // test puts its own opener here).
  void SetFolderOpener(AddressOpener open) { folder_opener_ = std::move(open); }
  // The tab bar and the action list beside the panes.
  wxListCtrl* TabBar() const { return tab_bar_; }
  wxListCtrl* ActionList() const { return action_list_; }
  // Answers the picture dialogs of "To image" and "Load image" in place of
  // the desktop's file dialog (whose folder view fills in asynchronously,
  // so simulated input cannot answer it reliably): (save, proposed path) to
  // the chosen path, nullopt for Cancel.
  using PictureChooser = std::function<std::optional<std::string>(bool, const std::string&)>;
  void SetPictureChooser(PictureChooser chooser) { picture_chooser_ = std::move(chooser); }
  std::string StatusLine1() const;
  std::string StatusLine2() const;
  // The popup menus, built as they are shown.
  // `row` is the clicked row (-1 for none); while the client is stopped
  // every entry is greyed.
  std::unique_ptr<wxMenu> MakeNodeMenu(int row = -1);
  std::unique_ptr<wxMenu> MakeTaskMenu(int row);
  // `row` is the clicked row (-1 for none); entries it cannot serve are greyed.
  std::unique_ptr<wxMenu> MakeResultMenu(int row = -1);
  // The tray menu as it opens now: the System menu's entries and states.
  std::unique_ptr<wxMenu> MakeTrayMenu();
  // The popup that `make` builds for a row (-1: none) opens at a right
  // click in `list`'s rows while `allowed` (when given) says so.
  void BindRowsPopup(ClientListView& list, std::function<std::unique_ptr<wxMenu>(int)> make,
                     std::function<bool()> allowed = {});
  void QueuePopup(std::function<std::unique_ptr<wxMenu>(int)> make, int row, wxPoint screen_at);
  int32_t AdvertisementSwitch() const { return state_.advertisement_switch; }
  // How many times a sound was asked for since the window opened (played
  // or not: a desktop without a sound service plays none).
  int SoundsAsked() const { return sounds_asked_; }

 private:
  void BuildControls();
  void BuildMenus();
  void BindCommands();
  void BindMessages();
  void ApplyLanguage();
  void LoadIcons();
  void FillTabBar();
  void OnTabBarClick(long item);
  void OnToolbarClick(long item);
  std::string Text(const char* section, const char* key, const std::string& fallback) const;
  void OnClientStarted();
  void OnClientStopped();
  // The window thread's part once the core's start answered `core_started`.
  void OnNetworkCoreStarted(bool core_started);

  // Timer and status.
  void OnTimer(wxTimerEvent& event);
  void ShowRunningStatus();
  std::string ModeStatusLine() const;
  void UpdateIcons();
  void UpdateCommandStates();
  void UpdateActionButtons();
  void EnableKeepingKeys(wxWindow& control, bool enabled);
  void LayOutTopRow();
  void OnActionButton(int k);
  void ShowAcceleratorList();
  void LogVersions();

  // Lists.
  void FillNodeList(bool ask_core);
  void FillResourceList(bool refreshed);
  void FillTaskList();
  void RefreshTaskProgress();
  void RefreshLogList();
  ClientListView* CurrentList() const;

  // Commands.
  void OnSearch();
  void OnMore();
  void OnKeySearch();
  void OnResourceDownload();
  void OnNewTaskFromClipboard();
  void NewTaskFromText(const std::string& text);
  void OnResGetUrl();
  void OnResOpenWebsite();
  void OnResourceToImage();
  void OnResourceLoadImage();
  // A picture chosen in a file dialog: an existing one to open, or a name
  // to save as (`proposed` first); nullopt on Cancel.
  std::optional<std::string> AskPicturePath(bool save, const std::string& proposed);
  void OnTaskStart();
  void OnTaskStop();
  void OnTaskRemove(bool delete_files);
  void OnTaskDetail();
  void OnTaskVerify();
  void OnTaskSetNumber();
  void OnTaskOpenFolder();
  void ShowNodeDetail();
  void OnScheduleTasks(WPARAM wparam);
  void OnHelp();
  void OnSetting();
  // The web tab: its start address, and a link clicked in its page.
  void NavigateWebTab();
  void ShowAdvertisement(const std::string& address);
  void OnBrowserBeforeNavigate(const std::string& address);
  void OnExitCommand();
  std::optional<std::string> AskText(const std::string& label);
  DownloadOptions DefaultDownloadOptions() const;
  std::optional<DownloadOptions> AskDownloadOptions(const DownloadDialogFill& fill);

  void OnCancel() override;
  void PlaySoundFile(const char* name);
  void NoteFinishedTasks();
  void StartHandOverServer();
  void TakeQueuedHandOvers();
  void BringForward();

  WxWindowMessageSink poster_{this};
  // Declared before the state, which stops the slots when it ends.
  TorvaneTransfers transfers_;
  // The private network's login; declared before the state, which stops it.
  KX_TorvaneAuth auth_;
  TorvaneClientState state_;
  TaskListTexts task_texts_;
  // The core's start of a start under way; what is to follow it when a
  // stop or the exit was asked for meanwhile.
  std::thread start_thread_;
  bool stop_after_start_ = false;
  bool exit_after_start_ = false;
  wxTimer timer_;
  wxTimer quit_timer_;

  wxStaticText* title_ = nullptr;
  wxSizer* top_row_ = nullptr;  // owned by the panel's sizer
  wxTextCtrl* key_words_ = nullptr;
  wxButton* go_button_ = nullptr;
  wxButton* more_button_ = nullptr;
  wxButton* web_button_ = nullptr;
  CExplorertaskadv* web_tab_ = nullptr;
  CExplorertaskadv* advert_pane_ = nullptr;
  AddressOpener open_address_ = OpenWithDesktop;
  AddressOpener folder_opener_ = OpenWithDesktop;
  wxStaticText* key_words_label_ = nullptr;
  std::array<wxButton*, 5> action_buttons_{};
  wxNotebook* tabs_ = nullptr;
  ClientListView* node_list_ = nullptr;
  ClientListView* result_list_ = nullptr;
  ClientListView* task_list_ = nullptr;
  ClientListView* log_list_ = nullptr;
  wxListCtrl* tab_bar_ = nullptr;
  wxListCtrl* action_list_ = nullptr;
  // File-type icons of the result and task rows; null when the program
  // folder has no default icon. Its wx images are owned by the result list.
  std::unique_ptr<CSmartImageList> file_icons_;
  wxImageList* file_images_ = nullptr;
  // Set while the window itself selects a tab bar item.
  bool syncing_tab_bar_ = false;
  PictureChooser picture_chooser_;
  bool popup_pending_ = false;
  wxStaticText* status1_ = nullptr;
  wxStaticText* status2_ = nullptr;
  wxMenu* system_menu_ = nullptr;  // owned by the menu bar
  uint64_t log_generation_ = 0;
  SoundPlayer sounds_;
  SleepInhibitor sleep_hold_{"TorvaneP2p", "Shares files with the network"};
  int sounds_asked_ = 0;
  // Serials of the tasks seen finished, so each finish sounds once.
  std::vector<uint64_t> finished_serials_;
  // The node count when the node list was last filled from the core.
  uint32_t listed_node_count_ = 0;
  // Links handed over by other starts of the program. Guards
  // handed_links_: the hand-over thread adds, the window thread takes.
  KX_Lock handed_lock_;
  std::vector<std::string> handed_links_;
  // Stopped before the window goes.
  LinkHandOverServer hand_over_server_{[this](const std::string& link) {
    {
      KX_LockGuard guard(handed_lock_);
      handed_links_.push_back(link);
    }
    poster_.PostWindowMessage(WM_LINK_HANDED_OVER, 0, 0);
  },
  [this](const std::string& data_folder) {
    // Set before the server starts and never changed while it runs. The
    // other start may name the folder by another path.
    if (!SameFolder(data_folder, state_.data_folder)) return false;
    poster_.PostWindowMessage(WM_SHOW_ASKED, 0, 0);
    return true;
  }};
};
