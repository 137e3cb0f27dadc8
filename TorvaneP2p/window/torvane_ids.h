// Command and control numbers of the client's main window. Menu commands keep
// the client's own numbers (32771 on); inside wx they go through WxCommandId.
#pragma once

// Controls.
inline constexpr int IDC_TITLE = 1000;
inline constexpr int IDC_TABS = 1001;
inline constexpr int IDC_SEARCH_GROUP = 1002;
inline constexpr int IDC_KEY_WORDS = 1004;
inline constexpr int IDC_KEY_WORDS_LABEL = 1005;
inline constexpr int IDC_MORE = 1008;
inline constexpr int IDC_WEB = 1009;
inline constexpr int IDC_STATUS1 = 1011;
inline constexpr int IDC_LOG_LIST = 1012;
inline constexpr int IDC_RESULT_LIST = 1013;
inline constexpr int IDC_TASK_LIST = 1014;
inline constexpr int IDC_STATUS2 = 1015;
inline constexpr int IDC_ADVERT_PANE = 1016;
inline constexpr int IDC_NODE_LIST = 1017;
inline constexpr int IDC_GO = 1018;
inline constexpr int IDC_ACTION1 = 1073;  // the five action buttons: 1073..1077
inline constexpr int IDC_SPARE = 1078;
inline constexpr int IDC_WEB_TAB = 1083;
inline constexpr int IDC_TAB_BAR = 1094;
inline constexpr int IDC_ACTION_LIST = 1095;
inline constexpr int kActionButtons = 5;

// The one-second timer.
inline constexpr int kMainTimerId = 1122;

// Tabs.
enum MainTab { kTabNodes = 0, kTabResults = 1, kTabTasks = 2, kTabLog = 3, kTabWeb = 4 };
// The tabs every window has; the web tab comes after them only when the
// settings name its start address.
inline constexpr int kTabCount = 4;

// Window menu.
inline constexpr int ID_MENU_START = 32771;
inline constexpr int ID_MENU_STOP = 32772;
inline constexpr int ID_MENU_SETTING = 32773;
inline constexpr int ID_MENU_HELP = 32774;
inline constexpr int ID_MENU_EXIT = 32776;
inline constexpr int ID_MENU_SHARE = 32832;
// The About box's command (the number of the system menu's About).
inline constexpr int ID_MENU_ABOUT = 16;

// Node popup.
inline constexpr int ID_NODE_REFRESH = 32784;
inline constexpr int ID_NODE_DISCONNECT = 32785;
inline constexpr int ID_NODE_RESOURCE = 32786;
inline constexpr int ID_NODE_PRESS = 32787;
inline constexpr int ID_NODE_MESSAGE = 32788;
inline constexpr int ID_NODE_DETAIL = 32789;
inline constexpr int ID_NODE_UPLOAD = 32790;
inline constexpr int ID_NODE_ADD_PEER = 32820;
inline constexpr int ID_NODE_ADD_BROADCAST = 32821;
inline constexpr int ID_NODE_SWAP = 32822;

// Task popup.
inline constexpr int ID_TASK_NEW = 32798;
inline constexpr int ID_TASK_REMOVE = 32799;
inline constexpr int ID_TASK_DELETE = 32800;
inline constexpr int ID_TASK_START = 32801;
inline constexpr int ID_TASK_AUTO = 32802;
inline constexpr int ID_TASK_DETAIL = 32803;
inline constexpr int ID_TASK_VERIFY = 32804;
inline constexpr int ID_TASK_STOP = 32805;
inline constexpr int ID_TASK_BY_PICT = 32806;
inline constexpr int ID_TASK_TO_PICT = 32807;
inline constexpr int ID_TASK_NUMBER = 32808;
inline constexpr int ID_TASK_REPORT = 32809;
inline constexpr int ID_TASK_OPEN_FOLDER = 32810;
inline constexpr int ID_TASK_REFRESH = 32811;

// Result popup.
inline constexpr int ID_RES_DOWNLOAD = 32812;
inline constexpr int ID_RES_REMOVE = 32813;
inline constexpr int ID_RES_REFRESH = 32814;
inline constexpr int ID_RES_TO_IMAGE = 32815;
inline constexpr int ID_RES_OPEN_WEBSITE = 32816;
inline constexpr int ID_RES_CLEAR = 32817;
inline constexpr int ID_RES_GET_URL = 32818;
inline constexpr int ID_RES_LOAD_IMAGE = 32819;

// Accelerators.
inline constexpr int ID_ACC_SELECT_ALL = 32829;          // Ctrl+A
inline constexpr int ID_ACC_BROADCAST_AUTO = 32867;      // Ctrl+B
inline constexpr int ID_ACC_NOTHING_D = 32778;           // Ctrl+D
inline constexpr int ID_ACC_SHOW_AUTO_SHARE = 32865;     // Ctrl+F
inline constexpr int ID_ACC_HELP_LINES = 32851;          // Ctrl+H
inline constexpr int ID_ACC_LOCAL_ADDRESS = 32838;       // Ctrl+I
inline constexpr int ID_ACC_CLEAR_LOG = 32835;           // Ctrl+L
inline constexpr int ID_ACC_NEW_TASK = 32830;            // Ctrl+N
inline constexpr int ID_ACC_PING = 32847;                // Ctrl+O
inline constexpr int ID_ACC_REFRESH_NODES = 32782;       // Ctrl+R
inline constexpr int ID_ACC_SHARE = 32833;               // Ctrl+S
inline constexpr int ID_ACC_BROADCAST_MESSAGE = 32849;   // Ctrl+T
inline constexpr int ID_ACC_DATA_FOLDER = 32853;         // Ctrl+Alt+A
inline constexpr int ID_ACC_DEBUG_MODE = 32780;          // Ctrl+Alt+D
inline constexpr int ID_ACC_KEY_SEARCH = 32855;          // Ctrl+Alt+K
inline constexpr int ID_ACC_DENY_LIST = 32837;           // Ctrl+Alt+L
inline constexpr int ID_ACC_SNAPSHOT = 32845;            // Ctrl+Alt+N
inline constexpr int ID_ACC_DUMP_RESOURCE = 32840;       // Ctrl+Alt+P
inline constexpr int ID_ACC_NOTHING_ALT_S = 32862;       // Ctrl+Alt+S
inline constexpr int ID_ACC_ADVERT_FIRST = 32843;        // Ctrl+Alt+3
inline constexpr int ID_ACC_NOTHING_1 = 32859;           // Ctrl+Alt+Shift+1
inline constexpr int ID_ACC_NOTHING_2 = 32860;           // Ctrl+Alt+Shift+2
inline constexpr int ID_ACC_ADVERT_SECOND = 32842;       // Ctrl+Alt+Shift+8
inline constexpr int ID_ACC_END_AUTO_SHARE = 32864;      // Ctrl+Alt+Shift+K
inline constexpr int ID_ACC_CLEAR_PEERS = 32857;         // Ctrl+Alt+Shift+X
