// The program's process-wide settings and the pieces of the start-up that need no Windows:
// the reading of integer settings and the window caption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The caption is composed below the entry point and the windows alike.
#include "settings/caption.h"

namespace tendrion {

inline constexpr std::int32_t kDefaultServerPort = 1022;

// The support server, as the ini file beside the program gives it. They start with the built-in
// defaults and are set once, by ReadCommonSettings, before the main window is built.
extern std::string CommonServerURL;    // default TENDRION_DEFAULT_SERVER_HOST
extern std::int32_t CommonServerPort;  // default kDefaultServerPort
// The transport key from the ini file as 8-bit text. Empty means the built-in key: the server
// layer owns that one, and this settings unit must not depend on it. A secret: never log it.
extern std::string CommonTransportKey;
// The vendor's web server that offers the support module: a host name (plain HTTP) or an
// address beginning with http:// or https:// (in any letter case).
extern std::string CommonDownloadServer;  // default TENDRION_DEFAULT_DOWNLOAD_HOST
// The support module's expected SHA-256 (hex); empty: no digest pin.
extern std::string CommonModuleSha256;
// The SHA-256 thumbprints (hex, separated by commas) of the certificates whose valid signature
// makes a module trusted. With neither this nor the digest, no module is started.
extern std::string CommonModuleSigner;  // default TENDRION_DEFAULT_MODULE_SIGNER
// The TLS tunnel to the support server: on or off, and the pinned SHA-256 values of the server's
// certificate (hex, separated by commas; empty: the system's roots and the host name decide).
extern bool CommonServerTLS;  // default TENDRION_DEFAULT_SERVER_TLS
extern std::string CommonServerCertSha256;

// The support telephone lines the telephone box shows: the software support line for staff of
// the software field, the central line otherwise.
extern std::string SoftwareSupportLine;  // default TENDRION_DEFAULT_SOFTWARE_SUPPORT_LINE
extern std::string CentralLine;          // default TENDRION_DEFAULT_CENTRAL_LINE

// The module's address on the download server: "http://" + host + path, or the given address
// (without a trailing slash) + path.
[[nodiscard]] std::string ModuleDownloadUrl(std::string_view server, std::string_view path);

// An integer setting read the way the platform's StrToIntDef reads it: spaces, an optional
// sign, then decimal digits, or hexadecimal digits behind "$", "x", "X", "0x" or "0X". Nothing
// may follow the digits, trailing spaces included. A decimal number must fit a signed 32-bit
// integer; a hexadecimal one may have up to 32 significant bits and is read as their two's
// complement pattern ("$FFFFFFFF" is -1), a minus sign negating that pattern. Any other text,
// the empty text included, gives the fallback.
[[nodiscard]] std::int32_t ParseProfileInteger(std::string_view text, std::int32_t fallback);

}  // namespace tendrion
