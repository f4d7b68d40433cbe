// The support request: the session credentials handed to one staff member through the server's
// callback relay.
#pragma once

#include <string>

#include "datasnap/sql_connection.h"

namespace tendrion {

inline constexpr const char* kNotifyCallbackError = "NotifyCallback error";

// The fields of one request. clientId is the staff entry as the server lists it (category tag
// followed by the name).
struct SupportRequest {
  std::string clientId;
  std::string teamViewerId;
  std::string teamViewerPassword;
  std::string firmId;
};

// Opens the connection, sends the request to the client's "Request" callback and closes the
// connection on every path. Returns when the staff member's side answered true; throws
// DataSnapError(kNotifyCallbackError) when it refused, and passes other failures through.
void SendSupportRequest(datasnap::TSQLConnection& connection, const SupportRequest& request);

}  // namespace tendrion
