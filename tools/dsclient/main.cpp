// tendrion-dsclient: checks a support server from the command line with the program's own
// connection code.
//
//   tendrion-dsclient --host H --port P [--key K | --key-file F] [--timeout MS] list
//   tendrion-dsclient --host H --port P [...] notify CLIENT_ID ID PASSWORD [FIRM]
//   tendrion-dsclient --host H --port P [...] --credentials-file F notify CLIENT_ID [FIRM]
//
// --tls runs the connection through TLS; --tls-pin HEX (implies --tls, repeatable or separated
// by commas) accepts only a server certificate with that SHA-256, otherwise the system's roots
// and the host name decide.
//
// "list" prints the staff list as the server returns it. "notify" sends a support request to
// CLIENT_ID (given verbatim, e.g. "[SD]Kovács Anna") and prints "accepted". The key is 8-bit
// text, as the program reads it from its ini file: characters up to U+00FF, one byte each. A
// file named "-" is standard input; a credentials file holds the identifier on its first line
// and the password on its second. Server text written to a terminal has its control characters
// escaped. Failures print the error message and exit with 1; bad arguments exit with 2.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/utf.h"
#include "server/connection_settings.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr const char* kUsage =
    "usage: tendrion-dsclient --host H --port P [--key K | --key-file F] [--timeout MS] list\n"
    "       tendrion-dsclient --host H --port P [...] notify CLIENT_ID ID PASSWORD [FIRM]\n"
    "       tendrion-dsclient --host H --port P [...] --credentials-file F notify CLIENT_ID "
    "[FIRM]\n"
    "  F may be - for standard input; a credentials file holds the identifier and the password\n"
    "  on two lines\n"
    "options: --tls, --tls-pin HEX (the server certificate's SHA-256; implies --tls)\n";

constexpr long long kLongestTimeoutMs = 24LL * 3600 * 1000;

struct Options {
  std::string host;
  std::string port;
  std::string key = tendrion::kDefaultTransportKey;
  std::string timeoutMs;
  bool tls = false;
  std::string tlsPins;  // separated by commas
  std::string credentialsFile;
  std::vector<std::string> command;
};

// The lines of a file, or of standard input for "-"; CR LF and LF both end a line.
bool ReadLines(const std::string& path, std::size_t count, std::vector<std::string>& lines) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return false;
    in = &file;
  }
  lines.clear();
  for (std::string line; lines.size() < count && std::getline(*in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lines.empty() && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a UTF-8 BOM
    lines.push_back(std::move(line));
  }
  return true;
}

std::string CodePointText(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// The key as the program reads its ini key; an error text for a character it cannot hold.
std::string KeyFromText(const std::string& utf8, std::string& key) {
  if (const char32_t bad = datasnap::Utf8ToLatin1(utf8, key); bad != 0) {
    return "the transport key contains the character " + CodePointText(bad) +
           ", but a key holds only characters up to U+00FF";
  }
  return {};
}

bool IsNumberIn(const std::string& text, long long min, long long max) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value >= min && value <= max;
}

// Returns an error text, or empty on success.
std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
  std::string keyFile;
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
      if (!IsNumberIn(options.port, 1, 65535)) {
        return "--port takes a TCP port from 1 to 65535, not \"" + options.port + "\"";
      }
    } else if (a == "--key") {
      std::string text;
      if (!value(text)) return "--key needs a value";
      if (std::string error = KeyFromText(text, options.key); !error.empty()) return error;
    } else if (a == "--key-file") {
      if (!value(keyFile)) return "--key-file needs a value";
      std::vector<std::string> lines;
      if (!ReadLines(keyFile, 1, lines)) return "cannot read the key file " + keyFile;
      const std::string text = lines.empty() ? std::string() : lines[0];
      if (std::string error = KeyFromText(text, options.key); !error.empty()) return error;
    } else if (a == "--credentials-file") {
      if (!value(options.credentialsFile)) return "--credentials-file needs a value";
    } else if (a == "--timeout") {
      if (!value(options.timeoutMs)) return "--timeout needs a value";
      if (!IsNumberIn(options.timeoutMs, 1, kLongestTimeoutMs)) {
        return "--timeout takes milliseconds from 1 to " + std::to_string(kLongestTimeoutMs) +
               ", not \"" + options.timeoutMs + "\"";
      }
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
  if (keyFile == "-" && options.credentialsFile == "-") {
    return "the key and the credentials cannot both come from standard input";
  }
  if (options.command.empty()) return "no command given";
  const std::string& verb = options.command[0];
  const std::size_t n = options.command.size();
  if (verb == "list" && n == 1 && options.credentialsFile.empty()) return {};
  if (verb == "notify" && options.credentialsFile.empty() && (n == 4 || n == 5)) return {};
  if (verb == "notify" && !options.credentialsFile.empty() && (n == 2 || n == 3)) {
    std::vector<std::string> lines;
    if (!ReadLines(options.credentialsFile, 2, lines)) {
      return "cannot read the credentials file " + options.credentialsFile;
    }
    if (lines.size() < 2) {
      return "the credentials file " + options.credentialsFile +
             " must hold the identifier and the password on two lines";
    }
    options.command.insert(options.command.begin() + 2, lines.begin(), lines.end());
    return {};
  }
  return "bad command";
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// Control characters other than CR, LF and TAB as \xHH (\u00HH for C1), so that server text
// cannot drive the terminal.
std::string Escaped(const std::string& utf8) {
  std::string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const std::size_t start = pos;
    const char32_t c = datasnap::NextCodePoint(utf8, pos);
    char text[16];
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F) {
      std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(c));
      out += text;
    } else if (c >= 0x80 && c < 0xA0) {
      std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(c));
      out += text;
    } else {
      out.append(utf8, start, pos - start);
    }
  }
  return out;
}

// Raw bytes when the output goes to a file or a pipe; escaped on a terminal.
void Write(std::FILE* stream, const std::string& utf8) {
  const std::string text = IsTerminal(stream) ? Escaped(utf8) : utf8;
  std::fwrite(text.data(), 1, text.size(), stream);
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
      std::string list = tendrion::FetchClientNameList(connection);
      if (!list.empty() && list.back() != '\n' && list.back() != '\r') list += "\n";
      Write(stdout, list);
    } else {
      tendrion::SupportRequest request{options.command[1], options.command[2], options.command[3],
                                       options.command.size() > 4 ? options.command[4] : ""};
      tendrion::SendSupportRequest(connection, request);
      Write(stdout, "accepted\n");
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    Write(stderr, std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);  // the list's line breaks go out as the server sent them
  _setmode(_fileno(stdin), _O_BINARY);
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
