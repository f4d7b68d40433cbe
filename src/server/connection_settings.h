// The support server connection as the main window defines it.
#pragma once

#include <string>

#include "datasnap/sql_connection.h"

namespace tendrion {

// The transport key the support server is keyed with, unless a setting gives another one.
// A secret: it is never logged or shown.
inline constexpr const char* kDefaultTransportKey = "Qel-Tendrion-Transport-2012!x";

// Sets up a connection with the design-time values: the DataSnap driver over TCP/IP to
// localhost:211 with the "Blowfish" transport filter, no login prompt.
void InitSupportServerConnection(datasnap::TSQLConnection& connection);

// Points the connection at the configured server ("HostName", "Port").
void SetSupportServer(datasnap::TSQLConnection& connection, const std::string& host, int port);

// Runs the connection through TLS ("ServerTLS") with the pinned certificate hashes
// ("ServerCertSHA256", hex separated by commas; empty: the system's roots decide). Off leaves
// the connection exactly as before.
void SetServerTls(datasnap::TSQLConnection& connection, bool on, const std::string& pins);

}  // namespace tendrion
