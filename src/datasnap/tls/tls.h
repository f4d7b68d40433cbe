// The optional TLS tunnel under the DataSnap protocol: a TLS 1.2 or later client over a byte
// stream, with the server's certificate checked either against pinned SHA-256 values or against
// the system's trusted roots and the host name. The messages above it travel unchanged.
//
// Two implementations of StartTls: OpenSSL (tls/openssl/) and the Windows TLS stack through
// SSPI (tls/win/). What they share, the trust decision and the wording, lives in tls.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/errors.h"
#include "datasnap/tls/byte_stream.h"

namespace datasnap {

using Sha256 = std::array<std::uint8_t, 32>;

struct TlsOptions {
  std::string host;  // server name indication and host name check
  std::uint16_t port = 0;
  std::vector<Sha256> pins;  // empty: trust the system's roots and the host name instead
};

// Why a tunnel could not be set up. The program shows its own text for each.
enum class TlsFailure : std::uint8_t {
  kPinMismatch,      // the certificate matches none of the pins
  kUntrusted,        // no chain to a trusted root
  kExpired,          // outside its validity period
  kHostMismatch,     // not made out to the host
  kNotTls,           // the server answered the greeting with something that is not TLS
  kClosedBeforeTls,  // the server closed without answering the greeting (a plain TCP server?)
  kClosedInHandshake,
  kHandshakeFailed,  // anything else: no common version or cipher, a TLS alert, bad records
};

// A pin that is not a SHA-256 value in hex; Text() is the value as given.
class PinFormatError : public UsageError {
 public:
  explicit PinFormatError(std::string text);
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

class TlsError : public ConnectionError {
 public:
  TlsError(TlsFailure failure, std::string hostPort, std::string certSha256, std::string detail);
  TlsFailure Failure() const noexcept { return failure_; }
  const std::string& HostPort() const noexcept { return hostPort_; }
  // The server certificate's SHA-256 in lower-case hex; empty when none was received.
  const std::string& CertSha256() const noexcept { return certSha256_; }
  const std::string& Detail() const noexcept { return detail_; }

 private:
  TlsFailure failure_;
  std::string hostPort_;
  std::string certSha256_;
  std::string detail_;
};

// Reads pins: SHA-256 values in hex, separated by commas; colons and spaces inside a value are
// allowed (as certificate viewers print them). Empty text gives no pins. Throws UsageError
// naming the faulty value.
[[nodiscard]] std::vector<Sha256> ParsePins(std::string_view text);
[[nodiscard]] std::string HexOf(const Sha256& digest);
[[nodiscard]] Sha256 Sha256Of(ByteView data);

// What the system's TLS stack found out about the server's leaf certificate.
struct CertificateFacts {
  Sha256 sha256{};
  bool chainTrusted = false;  // leads to a trusted root (apart from the dates)
  bool timeValid = false;     // every certificate of the chain is within its validity period
  bool nameMatches = false;   // made out to the host
};

// The trust decision: nothing when the certificate is accepted.
[[nodiscard]] std::optional<TlsFailure> JudgeCertificate(const CertificateFacts& facts,
                                                         const std::vector<Sha256>& pins);

// Watches the bytes the server sends during the handshake, to tell a server that is not TLS, or
// closed before or in the middle of the handshake, from other failures.
class HandshakeWatch {
 public:
  void Received(ByteView data);
  // The failure to report when the server closed the connection during the handshake.
  [[nodiscard]] TlsFailure OnClose() const;
  // kNotTls when what came so far cannot start a TLS record, otherwise kHandshakeFailed.
  [[nodiscard]] TlsFailure OnFailure() const;

 private:
  std::size_t count_ = 0;
  std::uint8_t first_[3]{};
};

// Reads from the transport during the handshake: a reset counts as the server closing the
// connection (0), so that HandshakeWatch names it; a time-out stays a ConnectionError.
[[nodiscard]] std::size_t HandshakeRead(ByteStream& transport, std::span<std::uint8_t> buffer,
                                        Deadline deadline);

// The TLS client over transport, handshake done and certificate accepted, or throws TlsError
// (ConnectionError when the transport fails or the deadline passes).
[[nodiscard]] std::unique_ptr<ByteStream> StartTls(std::unique_ptr<ByteStream> transport,
                                                   const TlsOptions& options, Deadline deadline);

// "host:port" with an IPv6 literal in brackets.
[[nodiscard]] std::string TlsHostPort(const TlsOptions& options);

}  // namespace datasnap
