// The TLS client over OpenSSL. OpenSSL works on memory buffers only; this class moves the bytes
// between them and the transport, so every wait stays under the caller's deadline.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "datasnap/tls/tls.h"

namespace datasnap {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};

// The oldest error OpenSSL queued, as text; clears the queue.
std::string OpenSslErrorText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    if (text.empty()) {
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      text = buffer.data();
    }
  }
  return text;
}

bool IsIpLiteral(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos ||
         host.find(':') != std::string::npos;
}

// Notes every problem of the chain instead of stopping at the first, so that the decision can
// be made on the whole picture after the handshake.
int NoteVerifyProblem(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* facts = static_cast<CertificateFacts*>(SSL_get_app_data(ssl));
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      facts->timeValid = false;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      facts->nameMatches = false;
      break;
    default:
      facts->chainTrusted = false;
      break;
  }
  return 1;  // decided after the handshake, before any data is sent
}

class OpenSslStream final : public ByteStream {
 public:
  OpenSslStream(std::unique_ptr<ByteStream> transport, const TlsOptions& options)
      : transport_(std::move(transport)), options_(options), hostPort_(TlsHostPort(options)) {}

  void Handshake(Deadline deadline);
  void WriteAll(ByteView data, Deadline deadline) override;
  std::size_t ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) override;
  bool HasPendingData() const noexcept override { return ssl_ && SSL_pending(ssl_.get()) > 0; }
  void Shutdown() noexcept override { transport_->Shutdown(); }
  void Close() noexcept override { transport_->Close(); }

 private:
  [[noreturn]] void Fail(TlsFailure failure, std::string detail = {}) const {
    throw TlsError(failure, hostPort_, certSha256_, std::move(detail));
  }
  void Flush(Deadline deadline);
  // Moves what arrives from the transport into OpenSSL; false when the server closed.
  bool Fill(Deadline deadline);
  void Setup();
  void CheckCertificate();

  std::unique_ptr<ByteStream> transport_;
  TlsOptions options_;
  std::string hostPort_;
  std::string certSha256_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  CertificateFacts facts_;
  HandshakeWatch watch_;
  bool handshaking_ = true;
  bool peerClosed_ = false;
};

// One context per process and kind: loading the system's roots takes tens of milliseconds, too
// much to repeat for every connection. A pinned connection needs no roots at all.
SSL_CTX* SharedContext(bool withRoots) {
  auto make = [](bool roots) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx) {
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
      // The system's roots (SSL_CERT_FILE and SSL_CERT_DIR name others).
      if (roots) SSL_CTX_set_default_verify_paths(ctx.get());
    }
    return ctx;
  };
  if (withRoots) {
    static const std::unique_ptr<SSL_CTX, SslCtxFree> rooted = make(true);
    return rooted.get();
  }
  static const std::unique_ptr<SSL_CTX, SslCtxFree> pinned = make(false);
  return pinned.get();
}

void OpenSslStream::Setup() {
  SSL_CTX* ctx = SharedContext(options_.pins.empty());
  if (ctx == nullptr) Fail(TlsFailure::kHandshakeFailed, OpenSslErrorText());
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) Fail(TlsFailure::kHandshakeFailed, OpenSslErrorText());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    Fail(TlsFailure::kHandshakeFailed, "out of memory");
  }
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_.get(), in_, out_);
  SSL_set_connect_state(ssl_.get());
  if (!IsIpLiteral(options_.host)) SSL_set_tlsext_host_name(ssl_.get(), options_.host.c_str());
  if (IsIpLiteral(options_.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), options_.host.c_str());
  } else {
    SSL_set1_host(ssl_.get(), options_.host.c_str());
  }
  facts_.chainTrusted = facts_.timeValid = facts_.nameMatches = true;
  SSL_set_app_data(ssl_.get(), &facts_);
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, NoteVerifyProblem);
}

void OpenSslStream::Handshake(Deadline deadline) {
  Setup();
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    Flush(deadline);
    if (rc == 1) break;
    if (error != SSL_ERROR_WANT_READ) Fail(watch_.OnFailure(), OpenSslErrorText());
    if (!Fill(deadline)) Fail(watch_.OnClose());
  }
  handshaking_ = false;
  CheckCertificate();
}

void OpenSslStream::CheckCertificate() {
  std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl_.get()));
  if (!cert) Fail(TlsFailure::kHandshakeFailed, "the server sent no certificate");
  const int length = i2d_X509(cert.get(), nullptr);
  Bytes der(static_cast<std::size_t>(std::max(length, 0)));
  unsigned char* p = der.data();
  if (length <= 0 || i2d_X509(cert.get(), &p) != length) {
    Fail(TlsFailure::kHandshakeFailed, "the server's certificate cannot be encoded");
  }
  facts_.sha256 = Sha256Of(der);
  certSha256_ = HexOf(facts_.sha256);
  if (const auto failure = JudgeCertificate(facts_, options_.pins)) Fail(*failure);
}

void OpenSslStream::Flush(Deadline deadline) {
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    const int n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) return;
    transport_->WriteAll(ByteView(chunk.data(), static_cast<std::size_t>(n)), deadline);
  }
}

bool OpenSslStream::Fill(Deadline deadline) {
  std::array<std::uint8_t, 16384> chunk;
  const std::size_t n = handshaking_ ? HandshakeRead(*transport_, chunk, deadline)
                                     : transport_->ReadSome(chunk, deadline);
  if (n == 0) return false;
  if (handshaking_) watch_.Received(ByteView(chunk.data(), n));
  if (BIO_write(in_, chunk.data(), static_cast<int>(n)) != static_cast<int>(n)) {
    Fail(TlsFailure::kHandshakeFailed, "out of memory");
  }
  return true;
}

void OpenSslStream::WriteAll(ByteView data, Deadline deadline) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    if (rc != 1) {
      throw ConnectionError("The TLS connection to the server at " + hostPort_ +
                            " failed while sending: " + OpenSslErrorText());
    }
    Flush(deadline);
    data = data.subspan(written);
  }
}

std::size_t OpenSslStream::ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (buffer.empty() || peerClosed_) return 0;
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
    if (rc == 1) return got;
    const int error = SSL_get_error(ssl_.get(), rc);
    Flush(deadline);  // a key update or a ticket may need an answer
    if (error == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      return 0;
    }
    if (error != SSL_ERROR_WANT_READ) {
      throw ConnectionError("The TLS connection to the server at " + hostPort_ +
                            " failed while receiving: " + OpenSslErrorText());
    }
    if (!Fill(deadline)) {
      // Closed without close_notify: report it as a close, which the layer above names.
      peerClosed_ = true;
      return 0;
    }
  }
}

}  // namespace

std::unique_ptr<ByteStream> StartTls(std::unique_ptr<ByteStream> transport,
                                     const TlsOptions& options, Deadline deadline) {
  auto stream = std::make_unique<OpenSslStream>(std::move(transport), options);
  stream->Handshake(deadline);
  return stream;
}

}  // namespace datasnap
