/*
 * Client proxy for the server's TServerMethods class, plus one helper that wraps a call in an open
 * connection. Each proxy method builds its named method command on first use, fills the input
 * parameters, runs the command and reads any output parameter. FetchClientNameList opens the
 * connection through a ServerOperation only for the one call.
 */
#include "tendrion_server_unit.h"

#include "server/server_operation.h"

namespace tendrion {

TServerMethodsClient::TServerMethodsClient(datasnap::TDBXConnection* ADBXConnection)
    : TDSAdminClient(ADBXConnection) {}

TServerMethodsClient::TServerMethodsClient(datasnap::TDBXConnection* ADBXConnection,
                                           bool AInstanceOwner)
    : TDSAdminClient(ADBXConnection, AInstanceOwner) {}

// The own commands go first (members before the base), then the DSAdmin ones.
TServerMethodsClient::~TServerMethodsClient() = default;

std::string TServerMethodsClient::GetClientNameList() {
  // The command is built once and kept in its member, so later calls reuse it and only set
  // parameter values again.
  if (!FGetClientNameListCommand) {
    FGetClientNameListCommand = CreateMethodCommand("TServerMethods.GetClientNameList");
  }
  FGetClientNameListCommand->ExecuteUpdate();
  // After the call, the result is read from parameter 0.
  return FGetClientNameListCommand->Parameters(0).Value.GetWideString();
}

bool TServerMethodsClient::ClientNameExists(const std::string& ClientName) {
  if (!FClientNameExistsCommand) {
    FClientNameExistsCommand = CreateMethodCommand("TServerMethods.ClientNameExists");
  }
  // The name goes in parameter 0 and the answer is read back from parameter 1 after the call.
  FClientNameExistsCommand->Parameters(0).Value.SetWideString(ClientName);
  FClientNameExistsCommand->ExecuteUpdate();
  return FClientNameExistsCommand->Parameters(1).Value.GetBoolean();
}

void TServerMethodsClient::ClientNameDelete(const std::string& ClientName) {
  if (!FClientNameDeleteCommand) {
    FClientNameDeleteCommand = CreateMethodCommand("TServerMethods.ClientNameDelete");
  }
  FClientNameDeleteCommand->Parameters(0).Value.SetWideString(ClientName);
  FClientNameDeleteCommand->ExecuteUpdate();
}

std::string FetchClientNameList(datasnap::TSQLConnection& connection) {
  // The proxy is declared before the operation but made after the open, so on return or exception
  // the connection closes first and the proxy is freed after.
  std::unique_ptr<TServerMethodsClient> proxy;
  const ServerOperation operation(connection);
  proxy = std::make_unique<TServerMethodsClient>(connection.DBXConnection());
  // The string is returned by value, so it outlives both the proxy and the closed connection.
  return proxy->GetClientNameList();
}

}  // namespace tendrion
