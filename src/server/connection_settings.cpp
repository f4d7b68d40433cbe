/*
 * Fills a DataSnap TSQLConnection with its driver, login flag and parameter list.
 * InitSupportServerConnection writes the whole list; the two setters then overwrite single named
 * parameters in it.
 */
#include "connection_settings.h"

namespace tendrion {

void InitSupportServerConnection(datasnap::TSQLConnection& connection) {
  connection.DriverName = "Datasnap";
  connection.LoginPrompt = false;
  // Assigning the list replaces every parameter, so this must run before SetSupportServer and
  // SetServerTls or their values are lost.
  connection.Params = {
      "DriverUnit=DbxDataSnap",       "HostName=localhost",        "Port=211",
      "CommunicationProtocol=tcp/ip", "DatasnapContext=datasnap/", R"(Filters={"Blowfish":{}})",
  };
}

void SetSupportServer(datasnap::TSQLConnection& connection, const std::string& host, int port) {
  connection.Params.SetValue("HostName", host);
  connection.Params.SetValue("Port", std::to_string(port));
}

void SetServerTls(datasnap::TSQLConnection& connection, bool on, const std::string& pins) {
  // Off writes empty strings for both the switch and the pins rather than removing the parameters.
  connection.Params.SetValue(datasnap::kServerTlsParam, on ? "1" : "");
  connection.Params.SetValue(datasnap::kServerCertParam, on ? pins : "");
}

}  // namespace tendrion
