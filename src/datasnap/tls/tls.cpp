/*
 * Holds what both TLS implementations share: the wording of TlsError, reading and printing
 * certificate pins, SHA-256 through libgcrypt, the trust decision and the sorting of handshake
 * failures. During a handshake an implementation reads through HandshakeRead and feeds what
 * arrives to HandshakeWatch. When the server closes or the handshake breaks, it asks the watch
 * which failure to name. Afterwards it hashes the certificate with Sha256Of and passes the
 * CertificateFacts to JudgeCertificate with the pins from ParsePins.
 */
#include "datasnap/tls/tls.h"

#include <gcrypt.h>

#include <algorithm>

namespace datasnap {

namespace {

std::string Message(TlsFailure failure, const std::string& hostPort, const std::string& sha,
                    const std::string& detail) {
  const std::string cert = "The certificate of the server at " + hostPort;
  const std::string its = "; its SHA-256 is " + sha;
  // The four certificate failures append the certificate's hash, so it can be compared with a pin.
  // Only kHandshakeFailed uses detail, and only when detail is not empty.
  switch (failure) {
    case TlsFailure::kPinMismatch:
      return cert + " matches none of the pinned SHA-256 values (ServerCertSHA256)" + its;
    case TlsFailure::kUntrusted:
      return cert + " was not issued by an authority this computer trusts" + its;
    case TlsFailure::kExpired:
      return cert + " has expired or is not valid yet" + its;
    case TlsFailure::kHostMismatch:
      return cert + " is made out to another host name" + its;
    case TlsFailure::kNotTls:
      return "The server at " + hostPort + " does not speak TLS (its answer is not a TLS record)";
    case TlsFailure::kClosedBeforeTls:
      return "The server at " + hostPort +
             " closed the connection without answering the TLS greeting; it may be a server "
             "without TLS";
    case TlsFailure::kClosedInHandshake:
      return "The server at " + hostPort + " closed the connection during the TLS handshake";
    case TlsFailure::kHandshakeFailed:
      break;
  }
  return "The TLS handshake with the server at " + hostPort + " failed" +
         (detail.empty() ? std::string() : ": " + detail);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Sha256 ParsePin(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Colons, spaces and tabs are dropped wherever they stand, so "AB:CD:…" as a certificate
    // viewer prints it reads as "ABCD…".
    if (c != ':' && c != ' ' && c != '\t') digits += c;
  }
  Sha256 pin{};
  const bool hex =
      std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; });
  // Exactly 64 hex digits of either case are required, and the error quotes the text as given.
  if (digits.size() != 2 * pin.size() || !hex) {
    throw PinFormatError(std::string(text));
  }
  for (std::size_t i = 0; i < pin.size(); ++i) {
    // Two digits make one byte, high nibble first: "aB" gives 0xAB.
    pin[i] = static_cast<std::uint8_t>(HexDigit(digits[2 * i]) << 4 | HexDigit(digits[2 * i + 1]));
  }
  return pin;
}

}  // namespace

PinFormatError::PinFormatError(std::string text)
    : UsageError("The certificate pin \"" + text + "\" is not a SHA-256 value in hex (64 digits)"),
      text_(std::move(text)) {}

TlsError::TlsError(TlsFailure failure, std::string hostPort, std::string certSha256,
                   std::string detail)
    : ConnectionError(Message(failure, hostPort, certSha256, detail)),
      failure_(failure),
      hostPort_(std::move(hostPort)),
      certSha256_(std::move(certSha256)),
      detail_(std::move(detail)) {}

std::vector<Sha256> ParsePins(std::string_view text) {
  std::vector<Sha256> pins;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    // Items that trim to nothing are skipped, so "a, ,b", a trailing comma or blank text add no
    // pin.
    if (!item.empty()) pins.push_back(ParsePin(item));
  }
  return pins;
}

std::string HexOf(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : digest) {
    // The output is lower-case, high nibble first: byte 0x0F gives "0f", so 32 bytes give 64
    // characters.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

Sha256 Sha256Of(ByteView data) {
  Sha256 digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

std::optional<TlsFailure> JudgeCertificate(const CertificateFacts& facts,
                                           const std::vector<Sha256>& pins) {
  // A pin is the whole trust: the administrator vouched for exactly this certificate.
  if (!pins.empty()) {
    // With pins, chain, dates and name are never consulted; a pinned certificate passes even if it
    // is self-signed or expired.
    if (std::find(pins.begin(), pins.end(), facts.sha256) != pins.end()) return std::nullopt;
    return TlsFailure::kPinMismatch;
  }
  // Without pins, only the first problem in this order is reported: a certificate that is both
  // untrusted and expired reads as kUntrusted.
  if (!facts.chainTrusted) return TlsFailure::kUntrusted;
  if (!facts.timeValid) return TlsFailure::kExpired;
  if (!facts.nameMatches) return TlsFailure::kHostMismatch;
  return std::nullopt;
}

void HandshakeWatch::Received(ByteView data) {
  for (std::uint8_t b : data) {
    // Keeps the first three bytes ever received and counts every byte, across calls.
    if (count_ < sizeof first_) first_[count_] = b;
    ++count_;
  }
}

TlsFailure HandshakeWatch::OnClose() const {
  // No byte before the close gives kClosedBeforeTls; bytes that cannot start a record give
  // kNotTls; otherwise the close came in the middle of the handshake.
  if (count_ == 0) return TlsFailure::kClosedBeforeTls;
  return OnFailure() == TlsFailure::kNotTls ? TlsFailure::kNotTls : TlsFailure::kClosedInHandshake;
}

TlsFailure HandshakeWatch::OnFailure() const {
  // A TLS record starts with a content type from 20 to 23 (handshake 22, alert 21) and the
  // major version 3.
  const bool tlsStart =
      (count_ < 1 || (first_[0] >= 20 && first_[0] <= 23)) && (count_ < 2 || first_[1] == 3);
  // Bytes not yet received are not held against the stream: a lone 0x16 passes. A first byte of
  // "H", as an HTTP reply would start, is outside 20 to 23 and gives kNotTls.
  if (count_ > 0 && !tlsStart) return TlsFailure::kNotTls;
  return TlsFailure::kHandshakeFailed;
}

std::size_t HandshakeRead(ByteStream& transport, std::span<std::uint8_t> buffer,
                          Deadline deadline) {
  try {
    return transport.ReadSome(buffer, deadline);
  } catch (const ConnectionError&) {
    // A wait may end a few milliseconds early on some systems' timers: near the deadline the
    // failure is the time-out.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= deadline) throw;
    // More than 50 ms before the deadline, a failed read counts as the server closing, so
    // HandshakeWatch can name a reset. For example, a reset 2 s before the deadline returns 0.
    return 0;
  }
}

std::string TlsHostPort(const TlsOptions& options) {
  const bool ipv6 = options.host.find(':') != std::string::npos;
  // "::1" with port 443 gives "[::1]:443"; a host name or IPv4 address stays unbracketed.
  return (ipv6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

}  // namespace datasnap
