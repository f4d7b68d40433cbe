// The proxy of the server's built-in DSAdmin methods; generated proxies derive from it.
#pragma once

#include <memory>
#include <string>

#include "dbx_command.h"
#include "json_value.h"

namespace datasnap {

inline constexpr const char* kServerMethodCommandType = "DataSnap.ServerMethod";

class TDSAdminClient {
 public:
  // Throw UsageError when the connection is missing (not open). The one-argument form makes
  // the proxy the owner of JSON values passed through it.
  explicit TDSAdminClient(TDBXConnection* dbxConnection);
  TDSAdminClient(TDBXConnection* dbxConnection, bool instanceOwner);
  virtual ~TDSAdminClient();
  TDSAdminClient(const TDSAdminClient&) = delete;
  TDSAdminClient& operator=(const TDSAdminClient&) = delete;

  // Relays msg to the callback callbackId of the client registered as clientId and returns
  // its answer in response (nullptr when none). Without instance ownership the caller owns msg
  // and frees response; with it, the proxy's command owns both.
  bool NotifyCallback(const std::string& clientId, const std::string& callbackId, TJSONValue* msg,
                      TJSONValue*& response);

 protected:
  bool InstanceOwner() const { return instanceOwner_; }
  // Creates, types and prepares a command for a server method.
  [[nodiscard]] std::unique_ptr<TDBXCommand> CreateMethodCommand(const std::string& text) const;

 private:
  std::weak_ptr<TDBXConnection> dbxConnection_;  // the connection outlives no operation
  bool instanceOwner_;
  std::unique_ptr<TDBXCommand> FNotifyCallbackCommand;
};

inline constexpr const char* kConnectionNilMessage =
    "Connection cannot be nil.  Make sure the connection has been opened.";

}  // namespace datasnap
