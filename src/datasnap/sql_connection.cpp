/*
 * Turns the connection component's name=value parameters into session options, and opens or closes
 * the session behind them. Open and OpenOver check Params through OptionsFrom, which throws
 * UsageError at the first faulty setting. They then wrap the new Session in a TDBXConnection held
 * by a shared pointer, which Connected and DBXConnection read and Close drops. TStrings looks up
 * names without regard to ASCII case through SameName, NameOf and ValueOf.
 */
#include "sql_connection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "session.h"
#include "socket_text.h"

namespace datasnap {

namespace {

// The four-iterator std::equal is false when the lengths differ, so "Port" never matches "PortX".
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A line without '=' is all name: "Foo" yields the name "Foo" and, through ValueOf, an empty
// value.
std::string_view NameOf(std::string_view line) {
  return line.substr(0, line.find('='));
}

std::string_view ValueOf(std::string_view line) {
  const std::size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
}

// A whole decimal number in [min, max], or nothing.
std::optional<long long> ParseNumber(std::string_view text, long long min, long long max) {
  long long value = 0;
  // from_chars takes no '+' and no leading spaces, and the end check rejects trailing text. So
  // "15000" passes, while " 15000", "15000ms" and empty text give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

Millis TimeoutParam(const TStrings& params, std::string_view name, Millis fallback) {
  const std::string text = params.Values(name);
  if (text.empty()) return fallback;
  // The range is 1 ms to 86,400,000 ms (one day), so "ConnectTimeout=0" throws; an absent or empty
  // setting keeps the fallback.
  const auto ms = ParseNumber(text, 1, 24LL * 3600 * 1000);
  if (!ms)
    throw UsageError("The connection parameter " + std::string(name) + "=" + text +
                     " is not a time-out in milliseconds");
  return Millis{*ms};
}

std::vector<std::string> FilterIds(const std::string& filtersJson) {
  std::vector<std::string> ids;
  if (filtersJson.empty()) return ids;
  // Parsing without exceptions turns malformed text into a value that is not an object, so bad
  // JSON and a JSON array both reach the UsageError. ordered_json keeps the filter ids in the
  // text's order; only the keys are used.
  const auto json = nlohmann::ordered_json::parse(filtersJson, nullptr, false);
  if (!json.is_object()) {
    throw UsageError("The connection parameter Filters is not a JSON object: " + filtersJson);
  }
  for (const auto& [id, parameters] : json.items())
    ids.push_back(id);
  return ids;
}

std::optional<TlsOptions> TlsFrom(const TStrings& params, const std::string& host,
                                  std::uint16_t port) {
  const std::string on = params.Values(kServerTlsParam);
  // Empty or "0" means no tunnel; only the exact text "1" turns it on, so "true" or "01" throws.
  if (on.empty() || on == "0") return std::nullopt;
  if (on != "1") {
    throw UsageError("The connection parameter " + std::string(kServerTlsParam) + "=" + on +
                     " is neither 0 nor 1");
  }
  return TlsOptions{host, port, ParsePins(params.Values(kServerCertParam))};
}

SessionOptions OptionsFrom(const std::string& driverName, const TStrings& params) {
  // The checks run in this order and the first failure throws, so a wrong driver is reported
  // before a missing host.
  if (!SameName(driverName, "Datasnap")) {
    throw UsageError("The connection's driver \"" + driverName + "\" is not supported");
  }
  if (const std::string protocol = params.Values("CommunicationProtocol");
      !protocol.empty() && !SameName(protocol, "tcp/ip")) {
    throw UsageError("The communication protocol \"" + protocol + "\" is not supported");
  }
  SessionOptions options;
  options.host = params.Values("HostName");
  if (options.host.empty()) {
    throw UsageError("Cannot connect: no server host name is set");
  }
  const std::string portText = params.Values("Port");
  // An absent Port means 211; "0", "65536" or "abc" fail the range check.
  const auto port =
      portText.empty() ? std::optional<long long>{211} : ParseNumber(portText, 1, 65535);
  if (!port) {
    throw UsageError("Cannot connect to " + options.host + ": " + portText +
                     " is not a valid TCP port");
  }
  options.port = static_cast<std::uint16_t>(*port);
  options.requiredFilters = FilterIds(params.Values("Filters"));
  options.connectTimeout = TimeoutParam(params, "ConnectTimeout", kDefaultConnectTimeout);
  options.replyTimeout = TimeoutParam(params, "CommunicationTimeout", kDefaultCommunicationTimeout);
  options.tls = TlsFrom(params, options.host, options.port);
  // The driver name goes first, then every parameter line in order, including lines without '='
  // with an empty value.
  options.connectProperties.emplace_back("DriverName", driverName);
  for (const std::string& line : params.Lines()) {
    // The tunnel's settings are ours alone: the server sees the same properties either way.
    if (SameName(NameOf(line), kServerTlsParam) || SameName(NameOf(line), kServerCertParam)) {
      continue;
    }
    options.connectProperties.emplace_back(std::string(NameOf(line)), std::string(ValueOf(line)));
  }
  return options;
}

}  // namespace

std::string TStrings::Values(std::string_view name) const {
  for (const std::string& line : lines_) {
    // Only the first line with that name counts when names repeat.
    if (SameName(NameOf(line), name)) return std::string(ValueOf(line));
  }
  return {};
}

void TStrings::SetValue(std::string_view name, std::string_view value) {
  auto it = std::find_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return SameName(NameOf(line), name); });
  // Only the first line with that name is removed or replaced; later lines of the same name stay.
  if (value.empty()) {
    if (it != lines_.end()) lines_.erase(it);
    return;
  }
  std::string line = std::string(name) + "=" + std::string(value);
  if (it != lines_.end()) {
    *it = std::move(line);
  } else {
    lines_.push_back(std::move(line));
  }
}

TSQLConnection::TSQLConnection() = default;

TSQLConnection::~TSQLConnection() {
  Close();
}

void TSQLConnection::Open() {
  if (connection_) return;
  SessionOptions options = OptionsFrom(DriverName, Params);
  // Set before Session::Open, so an Abort from another thread can also end the connect.
  options.abort = abort_;
  std::shared_ptr<Session> session = Session::Open(options);
  // Assigned only after Session::Open returns; when it throws, connection_ stays null and
  // Connected() stays false.
  connection_ = std::shared_ptr<TDBXConnection>(new TDBXConnection(std::move(session)));
}

void TSQLConnection::OpenOver(ByteSource& serverBytes) {
  if (connection_) return;
  const SessionOptions options = OptionsFrom(DriverName, Params);
  // The server's side comes from serverBytes, wrapped by FilterSocketChannel with the bracketed
  // host:port taken from the parameters.
  std::shared_ptr<Session> session = Session::OpenOver(
      FilterSocketChannel(serverBytes, socket_detail::HostPort(options.host, options.port)),
      options);
  connection_ = std::shared_ptr<TDBXConnection>(new TDBXConnection(std::move(session)));
}

void TSQLConnection::Close() noexcept {
  // Releasing the pointer runs ~TDBXConnection, which ends the session, once no other owner holds
  // that connection.
  connection_.reset();
}

TDBXConnection::~TDBXConnection() {
  if (session_) session_->End();
}

std::unique_ptr<TDBXCommand> TDBXConnection::CreateCommand() {
  // Each command is given this connection's session, so its calls travel over the same session.
  return std::unique_ptr<TDBXCommand>(new TDBXCommand(session_));
}

int TDBXConnection::RoundTrips() const {
  return session_->RoundTrips();
}

}  // namespace datasnap
