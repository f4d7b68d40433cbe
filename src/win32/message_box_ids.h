// String-table ids of the texts that every message box uses. The executable's string table
// (src/ui/tendrion_host.rc, through src/ui/resource.h) holds the texts; they live here so that
// this layer need not reach up into the user interface for them.
#pragma once

#define IDS_MSG_TITLE_ERROR 64631
#define IDS_MSG_TITLE_INFORMATION 64632
#define IDS_MSG_BUTTON_YES 64633
#define IDS_MSG_BUTTON_NO 64634
#define IDS_MSG_BUTTON_OK 64635
#define IDS_APPLICATION_TITLE 64636
