// Resource ids of TendrionHost: controls, pictures and the string table. Shared by the .rc file
// and the code, so it holds preprocessor definitions only.
#pragma once

// The message boxes' own texts (titles, buttons, the application title).
#include "../win32/message_box_ids.h"

// Main window controls.
#define IDC_TREEVIEW 1001
#define IDC_BBREFRESH 1002
#define IDC_BBOK 1003
#define IDC_BBID 1004
#define IDC_BBCANCEL 1005
#define IDC_STATUSBAR 1006
#define IDC_BEVEL 1007

// Progress window controls.
#define IDC_LISTBOX 1101
#define IDC_BBSTOP 1102
#define IDC_PROGRESS_STATUSBAR 1103
#define IDC_PROGRESS_BEVEL 1104

// Button pictures: 16x16, 16 colours (res/make_pictures.py draws them).
#define IDI_REFRESH 201
#define IDI_CONNECT 202
#define IDI_ID_CARD 203
#define IDI_EXIT 204
#define IDI_STOP 205

// String table. 64631..64636 are in message_box_ids.h.
#define IDS_CAPTION_HOST 64624
#define IDS_CAPTION_PROGRESS 64625
#define IDS_AC_REFRESH 64626
#define IDS_AC_OK 64627
#define IDS_AC_ID 64628
#define IDS_AC_CLOSE 64629
#define IDS_AC_STOP 64630
#define IDS_SINGLE_INSTANCE 64637
#define IDS_MODULE_CHECKING 64638
#define IDS_MODULE_AVAILABLE 64639
#define IDS_MODULE_DOWNLOADING 64640
#define IDS_MODULE_STARTING 64641
#define IDS_MODULE_WINDOW_SEARCH 64642
#define IDS_REFRESH_FAILED 64643
#define IDS_CONNECT_FAILED 64644
#define IDS_TELEPHONE_CALL 64645
#define IDS_CREDENTIALS 64646
#define IDS_REFRESH_PROGRESS 64647
#define IDS_MODULE_WINDOW_MISSING 64648
#define IDS_MODULE_FIELDS_UNREACHABLE 64649
#define IDS_MODULE_FIELDS_EMPTY 64650
#define IDS_DOWNLOADED 64651
#define IDS_MODULE_NOT_AUTHENTIC 64652
#define IDS_CONNECT_PROGRESS 64654
#define IDS_GROUP_SOFTWARE 64667
#define IDS_GROUP_HARDWARE 64668
#define IDS_GROUP_OTHER 64669
#define IDS_GROUP_DESKTOP 64670
#define IDS_GROUP_MOBILE 64671
// The TLS tunnel's failures.
#define IDS_TLS_PIN_MISMATCH 64690
#define IDS_TLS_UNTRUSTED 64691
#define IDS_TLS_EXPIRED 64692
#define IDS_TLS_HOST_MISMATCH 64693
#define IDS_TLS_NOT_TLS 64694
#define IDS_TLS_CLOSED_BEFORE_TLS 64695
#define IDS_TLS_CLOSED_IN_HANDSHAKE 64696
#define IDS_TLS_HANDSHAKE_FAILED 64697
#define IDS_TLS_BAD_PIN 64698
