// String-table ids of the texts the support workflow hands to its windows. Shared by the
// resource script and the code, so it holds preprocessor definitions only.
#pragma once

#define IDS_REFRESH_FAILED 64643
#define IDS_CONNECT_FAILED 64644
#define IDS_TELEPHONE_CALL 64645
#define IDS_CREDENTIALS 64646
#define IDS_REFRESH_PROGRESS 64647
#define IDS_DOWNLOADED 64651
#define IDS_CONNECT_PROGRESS 64654

// The remote-control session's lines and boxes.
#define IDS_MODULE_CHECKING 64638
#define IDS_MODULE_AVAILABLE 64639
#define IDS_MODULE_DOWNLOADING 64640
#define IDS_MODULE_STARTING 64641
#define IDS_MODULE_WINDOW_SEARCH 64642
#define IDS_MODULE_WINDOW_MISSING 64648
#define IDS_MODULE_FIELDS_UNREACHABLE 64649
#define IDS_MODULE_FIELDS_EMPTY 64650
#define IDS_MODULE_NOT_AUTHENTIC 64652
#define IDS_MODULE_START_FAILED 64672

// The program's own failure texts; the library's or the system's detail follows on a new line.
#define IDS_SERVER_UNREACHABLE 64700
#define IDS_SERVER_BAD_REPLY 64701
#define IDS_SERVER_REPORTED 64702
#define IDS_SESSION_FAILED 64703
// The TLS tunnel's refusals, each with a text of its own naming the server (and the
// certificate's SHA-256 where one was received), in place of the sentences above.
#define IDS_TLS_PIN_MISMATCH 64690
#define IDS_TLS_UNTRUSTED 64691
#define IDS_TLS_EXPIRED 64692
#define IDS_TLS_HOST_MISMATCH 64693
#define IDS_TLS_NOT_TLS 64694
#define IDS_TLS_CLOSED_BEFORE_TLS 64695
#define IDS_TLS_CLOSED_IN_HANDSHAKE 64696
#define IDS_TLS_HANDSHAKE_FAILED 64697
#define IDS_TLS_BAD_PIN 64698
