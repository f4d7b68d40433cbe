// Reading the program's settings from its ini file (the Windows private-profile functions).
#pragma once

#include <string>

namespace tendrion {

// Fills CommonServerURL, CommonServerPort, CommonDownloadServer, CommonModuleSha256,
// SoftwareSupportLine, CentralLine and CommonTransportKey from the section
// "TendrionHost" of the ini file, when the file exists. A key that is missing or malformed
// leaves its setting as it is; a present but empty "ServerURL" gives the empty host.
void ReadCommonSettings(const std::wstring& iniFileName);

// The running executable's full path with its extension replaced by ".ini".
[[nodiscard]] std::wstring IniFileNameOfExecutable();

}  // namespace tendrion
