// Numeric ids of the console window's controls, menu and timer.
#pragma once

inline constexpr int IDD_TRCMD_DIALOG = 102;
inline constexpr int IDR_MAIN_MENU = 129;

inline constexpr int IDC_STATIC_COMMAND = 1000;
inline constexpr int IDC_GROUP_SETTING = 1001;
inline constexpr int IDC_EDIT_COMMAND = 1002;
inline constexpr int IDC_STATIC_PASSWORD = 1003;
inline constexpr int IDC_EDIT_PASSWORD = 1004;
inline constexpr int IDC_STATIC_SERVER = 1005;
inline constexpr int IDC_EDIT_SERVER = 1006;
inline constexpr int IDC_STATIC_PORT = 1007;
inline constexpr int IDC_EDIT_PORT = 1008;
inline constexpr int IDC_CHECK_TORVANE = 1009;
inline constexpr int IDC_CHECK_IPV6 = 1010;
inline constexpr int IDC_BUTTON_SEND = 1011;
inline constexpr int IDC_BUTTON_CONNECT = 1012;
inline constexpr int IDC_LIST_LOG = 1013;
inline constexpr int IDC_STATIC_USERNAME = 1014;
inline constexpr int IDC_EDIT_USERNAME = 1015;

inline constexpr int ID_MENU_CONNECT = 32771;
inline constexpr int ID_MENU_DISCONNECT = 32772;
inline constexpr int ID_MENU_EXIT = 32773;
