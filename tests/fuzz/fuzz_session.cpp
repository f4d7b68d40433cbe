// Scripted server answers through the real session and command code: the filter handshake, the
// connect answer, the list's execute with its more_blob rounds, and NotifyCallback's prepare
// and execute. The first byte picks the call; the rest is the server's writes, separated by
// "\n--\n". A DataSnapError is the only acceptable failure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/ds_admin_client.h"
#include "datasnap/errors.h"
#include "datasnap/sql_connection.h"
#include "support_server/scripted_server.h"

namespace {

std::vector<std::string> Writes(std::string_view script) {
  constexpr std::string_view kSeparator = "\n--\n";
  std::vector<std::string> writes;
  for (;;) {
    const std::size_t end = script.find(kSeparator);
    writes.emplace_back(script.substr(0, end));
    if (end == std::string_view::npos) return writes;
    script.remove_prefix(end + kSeparator.size());
  }
}

void Run(bool notify, std::vector<std::string> writes) {
  support_server::ScriptedServer server(std::move(writes));
  datasnap::TSQLConnection connection;
  connection.DriverName = "Datasnap";
  connection.Params = {"HostName=fuzz.example", "Port=211"};
  connection.OpenOver(server);
  datasnap::TDSAdminClient admin(connection.DBXConnection(), false);
  if (notify) {
    datasnap::TJSONObject msg;
    msg.AddPair("Type", std::make_unique<datasnap::TJSONNumber>(1));
    datasnap::TJSONValue* response = nullptr;
    (void)admin.NotifyCallback("[SD]A", "Request", &msg, response);
    if (response != nullptr) (void)response->ToString();
    delete response;
    return;
  }
  auto command = connection.DBXConnection()->CreateCommand();
  command->CommandType = "DataSnap.ServerMethod";
  command->Text = "TServerMethods.GetClientNameList";
  command->ExecuteUpdate();
  (void)command->Parameters(0).Value.GetWideString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    datasnap::CipherFilters::RegisterCipherFilters();
    datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish, "fuzz-key");
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    Run((data[0] & 1) != 0, Writes(script));
  } catch (const datasnap::DataSnapError&) {
    // Refused as it should be.
  }
  return 0;
}
