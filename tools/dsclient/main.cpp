// tendrion-dsclient: checks a support server from the command line with the program's own
// connection code.
//
//   tendrion-dsclient --host H --port P [--key K | --key-file F] [--timeout MS] list
//   tendrion-dsclient --host H --port P [...] notify CLIENT_ID ID PASSWORD [FIRM]
//
// --tls runs the connection through TLS; --tls-pin HEX (implies --tls, repeatable or separated
// by commas) accepts only a server certificate with that SHA-256, otherwise the system's roots
// and the host name decide.
//
// "list" prints the staff list as the server returns it. "notify" sends a support request to
// CLIENT_ID (given verbatim, e.g. "[SD]Kovács Anna") and prints "accepted". Failures print the
// error message and exit with 1; bad arguments exit with 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "server/connection_settings.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "datasnap/utf.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: tendrion-dsclient --host H --port P [--key K | --key-file F] [--timeout MS] list\n"
    "       tendrion-dsclient --host H --port P [...] notify CLIENT_ID ID PASSWORD [FIRM]\n"
    "options: --tls, --tls-pin HEX (the server certificate's SHA-256; implies --tls)\n";

struct Options {
  std::string host;
  std::string port;
  std::string key = tendrion::kDefaultTransportKey;
  std::string timeoutMs;
  bool tls = false;
  std::string tlsPins;  // separated by commas
  std::vector<std::string> command;
};

bool ReadKeyFile(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, key);
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return true;
}

// Returns an error text, or empty on success.
std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= args.size()) return false;
      target = args[++i];
      return true;
    };
    if (a == "--host") {
      if (!value(options.host)) return "--host needs a value";
    } else if (a == "--port") {
      if (!value(options.port)) return "--port needs a value";
    } else if (a == "--key") {
      if (!value(options.key)) return "--key needs a value";
    } else if (a == "--key-file") {
      std::string path;
      if (!value(path)) return "--key-file needs a value";
      if (!ReadKeyFile(path, options.key)) return "cannot read the key file " + path;
    } else if (a == "--timeout") {
      if (!value(options.timeoutMs)) return "--timeout needs a value";
    } else if (a == "--tls") {
      options.tls = true;
    } else if (a == "--tls-pin") {
      std::string pin;
      if (!value(pin)) return "--tls-pin needs a value";
      options.tls = true;
      options.tlsPins += (options.tlsPins.empty() ? "" : ",") + pin;
    } else if (a.rfind("--", 0) == 0) {
      return "unknown option " + a;
    } else {
      options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
  }
  if (options.host.empty() || options.port.empty()) return "--host and --port are required";
  if (options.command.empty()) return "no command given";
  const std::string& verb = options.command[0];
  const std::size_t n = options.command.size();
  if (verb == "list" && n == 1) return {};
  if (verb == "notify" && (n == 4 || n == 5)) return {};
  return "bad command";
}

void Print(const std::string& utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

int Run(const std::vector<std::string>& args) {
  Options options;
  if (std::string error = ParseArguments(args, options); !error.empty()) {
    std::cerr << "tendrion-dsclient: " << error << "\n" << kUsage;
    return 2;
  }
  try {
    datasnap::CipherFilters::RegisterCipherFilters();
    datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish, options.key);

    datasnap::TSQLConnection connection;
    tendrion::InitSupportServerConnection(connection);
    connection.Params.SetValue("HostName", options.host);
    connection.Params.SetValue("Port", options.port);
    connection.Params.SetValue("ConnectTimeout", options.timeoutMs);
    connection.Params.SetValue("CommunicationTimeout", options.timeoutMs);
    connection.Params.SetValue(datasnap::kServerTlsParam, options.tls ? "1" : "");
    connection.Params.SetValue(datasnap::kServerCertParam, options.tlsPins);

    if (options.command[0] == "list") {
      const std::string list = tendrion::FetchClientNameList(connection);
      Print(list);
      if (!list.empty() && list.back() != '\n' && list.back() != '\r') Print("\n");
    } else {
      tendrion::SupportRequest request{options.command[1], options.command[2], options.command[3],
                                       options.command.size() > 4 ? options.command[4] : ""};
      tendrion::SendSupportRequest(connection, request);
      Print("accepted\n");
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);  // the list's line breaks go out as the server sent them
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(datasnap::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return Run(args);
}
#else
int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
