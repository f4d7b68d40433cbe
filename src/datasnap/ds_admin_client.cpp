/*
 * Proxy for server methods over a DBX connection that it references weakly. Each method command is
 * built through CreateMethodCommand, which locks the connection, sets the server-method type and
 * text, and prepares the command. NotifyCallback builds its command once, on first use, and reuses
 * it. Each call fills parameters 0 to 2, executes, and reads the result from parameter 4 and the
 * reply from parameter 3. The ownership flag is passed to the JSON setter and getter.
 */
#include "ds_admin_client.h"

#include "errors.h"

namespace datasnap {

namespace {

std::weak_ptr<TDBXConnection> Checked(TDBXConnection* dbxConnection) {
  // A null pointer is refused before weak_from_this is reached. A connection not owned by a
  // shared_ptr gives an empty weak pointer, so later calls fail in CreateMethodCommand with the
  // same error.
  if (!dbxConnection) throw UsageError(kConnectionNilMessage);
  return dbxConnection->weak_from_this();
}

}  // namespace

TDSAdminClient::TDSAdminClient(TDBXConnection* dbxConnection)
    : TDSAdminClient(dbxConnection, true) {}

TDSAdminClient::TDSAdminClient(TDBXConnection* dbxConnection, bool instanceOwner)
    : dbxConnection_(Checked(dbxConnection)), instanceOwner_(instanceOwner) {}

TDSAdminClient::~TDSAdminClient() = default;

std::unique_ptr<TDBXCommand> TDSAdminClient::CreateMethodCommand(const std::string& text) const {
  // The lock is taken on every call, so a connection destroyed after construction makes each later
  // command creation throw UsageError.
  std::shared_ptr<TDBXConnection> connection = dbxConnection_.lock();
  if (!connection) throw UsageError(kConnectionNilMessage);
  std::unique_ptr<TDBXCommand> command = connection->CreateCommand();
  command->CommandType = kServerMethodCommandType;
  command->Text = text;
  command->Prepare();
  return command;
}

bool TDSAdminClient::NotifyCallback(const std::string& clientId, const std::string& callbackId,
                                    TJSONValue* msg, TJSONValue*& response) {
  // Created on first use; later calls reuse the prepared command and only refill its parameters.
  if (!FNotifyCallbackCommand)
    FNotifyCallbackCommand = CreateMethodCommand("DSAdmin.NotifyCallback");
  TDBXCommand& command = *FNotifyCallbackCommand;
  command.Parameters(0).Value.SetWideString(clientId);
  command.Parameters(1).Value.SetWideString(callbackId);
  command.Parameters(2).Value.SetJSONValue(msg, instanceOwner_);
  command.ExecuteUpdate();
  // A result that came back null is a failed call, as false is.
  const TDBXValue& resultValue = command.Parameters(4).Value;
  if (resultValue.IsNull()) {
    response = nullptr;
    return false;
  }
  const bool result = resultValue.GetBoolean();  // first: it may throw
  response = command.Parameters(3).Value.GetJSONValue(instanceOwner_);
  return result;
}

}  // namespace datasnap
