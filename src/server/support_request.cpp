#include "support_request.h"

#include <memory>

#include "datasnap/ds_admin_client.h"
#include "datasnap/errors.h"
#include "server/server_operation.h"

namespace tendrion {

using datasnap::TDSAdminClient;
using datasnap::TJSONNumber;
using datasnap::TJSONObject;
using datasnap::TJSONValue;

void SendSupportRequest(datasnap::TSQLConnection& connection, const SupportRequest& request) {
  // Closed first, then the proxy, then the request object are freed, on every path.
  std::unique_ptr<TJSONObject> message;
  std::unique_ptr<TDSAdminClient> admin;
  const ServerOperation operation(connection);
  message = std::make_unique<TJSONObject>();
  admin = std::make_unique<TDSAdminClient>(connection.DBXConnection(), false);

  message->AddPair("Type", std::make_unique<TJSONNumber>(1));
  message->AddPair("TeamViewerID", request.teamViewerId);
  message->AddPair("TeamViewerPassword", request.teamViewerPassword);
  message->AddPair("FirmID", request.firmId);
  message->AddPair("Msg", std::string());

  TJSONValue* rawResponse = nullptr;
  const bool called =
      admin->NotifyCallback(request.clientId, "Request", message.get(), rawResponse);
  const std::unique_ptr<TJSONValue> response(rawResponse);  // the proxy does not own it
  // Only the JSON literal true accepts; a false call result is refused whatever came back.
  const bool accepted = called && response && response->ToString() == "true";
  if (!accepted) throw datasnap::DataSnapError(kNotifyCallbackError);
}

}  // namespace tendrion
