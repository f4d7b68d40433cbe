// The proxy of the support server's method class TServerMethods.
#pragma once

#include <memory>
#include <string>

#include "datasnap/ds_admin_client.h"
#include "datasnap/sql_connection.h"

namespace tendrion {

class TServerMethodsClient : public datasnap::TDSAdminClient {
 public:
  explicit TServerMethodsClient(datasnap::TDBXConnection* ADBXConnection);
  TServerMethodsClient(datasnap::TDBXConnection* ADBXConnection, bool AInstanceOwner);
  ~TServerMethodsClient() override;

  // The staff list: one entry per line, a category tag followed by the staff member's name.
  [[nodiscard]] std::string GetClientNameList();
  [[nodiscard]] bool ClientNameExists(const std::string& ClientName);
  void ClientNameDelete(const std::string& ClientName);

 private:
  // Each is made and prepared on its method's first call, then reused.
  std::unique_ptr<datasnap::TDBXCommand> FGetClientNameListCommand;
  std::unique_ptr<datasnap::TDBXCommand> FClientNameExistsCommand;
  std::unique_ptr<datasnap::TDBXCommand> FClientNameDeleteCommand;
};

// One whole operation: open the connection, fetch the staff list, close, free.
[[nodiscard]] std::string FetchClientNameList(datasnap::TSQLConnection& connection);

}  // namespace tendrion
