// Numeric ids of the administration tool's windows, controls, menus and
// timer.
#pragma once

inline constexpr int IDD_TORVANEADMIN_DIALOG = 102;
inline constexpr int IDR_MAIN_MENU = 129;

inline constexpr int IDC_TAB_MAIN = 1000;
inline constexpr int IDC_BUTTON1 = 1001;
inline constexpr int IDC_BUTTON2 = 1002;
inline constexpr int IDC_BUTTON3 = 1003;
inline constexpr int IDC_BUTTON4 = 1004;
inline constexpr int IDC_LIST_STATUS = 1005;
inline constexpr int IDC_LIST_RESOURCE = 1006;
inline constexpr int IDC_STATIC_EMPTY = 1007;
inline constexpr int IDC_STATIC_PROGRAM_NAME = 1008;
inline constexpr int IDC_BUTTON5 = 1009;
inline constexpr int IDC_BUTTON_SEARCH = 1058;
inline constexpr int IDC_STATIC_SEARCH = 1059;
inline constexpr int IDC_CHECK_FOLDER = 1060;
inline constexpr int IDC_EDIT_SEARCH = 1061;
inline constexpr int IDC_BUTTON_FOLDER = 1062;
inline constexpr int IDC_STATIC_SEARCH_RESULT = 1063;
// Under the status list: what the commands and the start said.
inline constexpr int IDC_LIST_MESSAGES = 1064;

// Program settings dialog.
inline constexpr int IDC_SET_GROUP_1 = 1009;
inline constexpr int IDC_SET_COMBO_LANGUAGE = 1010;
inline constexpr int IDC_SET_EDIT_REFRESH = 1011;
inline constexpr int IDC_SET_STATIC_LANGUAGE = 1012;
inline constexpr int IDC_SET_STATIC_REFRESH = 1013;
inline constexpr int IDC_SET_STATIC_ZTSIZE = 1014;
inline constexpr int IDC_SET_EDIT_ZTSIZE = 1015;
inline constexpr int IDC_SET_GROUP_2 = 1016;
inline constexpr int IDC_SET_STATIC_ADDRESS = 1017;
inline constexpr int IDC_SET_EDIT_ADDRESS = 1018;
inline constexpr int IDC_SET_STATIC_PORT = 1019;
inline constexpr int IDC_SET_EDIT_PORT = 1020;
inline constexpr int IDC_SET_STATIC_PROTOCOL = 1021;
inline constexpr int IDC_SET_COMBO_PROTOCOL = 1022;
// Install question and number input.
inline constexpr int IDC_AUTOMODE_STATIC = 1051;
inline constexpr int IDC_INPUTS_STATIC = 1053;
inline constexpr int IDC_INPUTS_EDIT = 1011;

inline constexpr int ID_NIMB_INSTALL = 32773;
inline constexpr int ID_NIMB_START = 32774;
inline constexpr int ID_NIMB_STOP = 32775;
inline constexpr int ID_NIMB_UNINSTALL = 32776;
inline constexpr int ID_NIMB_SETTING = 32777;
inline constexpr int ID_AUTH_INSTALL = 32778;
inline constexpr int ID_AUTH_START = 32779;
inline constexpr int ID_AUTH_STOP = 32780;
inline constexpr int ID_AUTH_UNINSTALL = 32781;
inline constexpr int ID_AUTH_SETTING = 32782;
inline constexpr int ID_MENU_EXIT = 32783;
inline constexpr int ID_MENU_LOG = 32784;
inline constexpr int ID_MENU_SETTING = 32786;
inline constexpr int ID_TOOL_REMOTE = 32788;
inline constexpr int ID_TOOL_ZTTOOL = 32789;
inline constexpr int ID_SHARE_SERVICE_RELOAD = 32803;
inline constexpr int ID_ACCEL_SELECT_ALL = 32809;
inline constexpr int ID_AUTH_BAN_ALL = 32819;
inline constexpr int ID_NIMB_RELOAD = 32821;
inline constexpr int ID_AUTH_COMMAND = 32823;

inline constexpr int kStatusTimerId = 8822;
