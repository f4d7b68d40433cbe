// The TLS client over the Windows TLS stack (Schannel through SSPI). The stack works on buffers;
// this class moves the bytes between it and the transport, so every wait stays under the
// caller's deadline. The server's certificate is checked here, not by the stack, so that the
// decision and its message are the same as with OpenSSL.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS, the form that can offer TLS 1.3
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "datasnap/tls/tls.h"
#include "datasnap/utf.h"

namespace datasnap {

namespace {

// Requested of every InitializeSecurityContextW call. With ISC_REQ_ALLOCATE_MEMORY the stack
// allocates each output token, which Step frees through ContextBuffer; with
// ISC_REQ_MANUAL_CRED_VALIDATION the stack does not judge the certificate, leaving that to
// CheckCertificate.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// The SSL policy's "ignore" flags (as wininet.h defines them, which this file does not need).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
constexpr DWORD kIgnoreWrongUsage = 0x00000200;
constexpr DWORD kIgnoreNameInvalid = 0x00001000;
constexpr DWORD kIgnoreDateInvalid = 0x00002000;

// The system's text for the status followed by the status in eight hex digits; when that text is
// empty, the hex code alone.
std::string StatusText(SECURITY_STATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  std::string text = SystemErrorText(static_cast<int>(status));
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// Holds a token the stack allocated so that FreeContextBuffer runs on every path out of Step, also
// when sending the token throws.
struct ContextBuffer {
  void* data = nullptr;
  ~ContextBuffer() {
    if (data != nullptr) FreeContextBuffer(data);
  }
};

struct ChainOwner {
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ~ChainOwner() {
    if (chain != nullptr) CertFreeCertificateChain(chain);
  }
};

struct CertOwner {
  PCCERT_CONTEXT cert = nullptr;
  ~CertOwner() {
    if (cert != nullptr) CertFreeCertificateContext(cert);
  }
};

// The SSL policy's verdict on the chain, with the checks in ignore left out.
DWORD SslPolicyError(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host, DWORD ignore) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.fdwChecks = ignore;
  extra.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // When the policy call itself fails there is no verdict, so the chain counts as not chaining,
  // which CheckCertificate treats as untrusted.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
    return static_cast<DWORD>(CERT_E_CHAINING);
  }
  return status.dwError;
}

// A TLS client stream over another ByteStream. Handshake must succeed before WriteAll or ReadSome,
// since it sets up context_ and sizes_; outgoing data is encrypted record by record, and incoming
// records are decrypted into plain_ and handed out from plainPos_. HasPendingData counts only
// decrypted bytes, not encrypted ones in incoming_.
class SchannelStream final : public ByteStream {
 public:
  SchannelStream(std::unique_ptr<ByteStream> transport, const TlsOptions& options)
      : transport_(std::move(transport)),
        options_(options),
        hostPort_(TlsHostPort(options)),
        wideHost_(Wide(options.host)) {}
  // Each handle is released only if it was obtained, and the context goes before the credentials
  // it was made with.
  ~SchannelStream() override {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  void Handshake(Deadline deadline);
  void WriteAll(ByteView data, Deadline deadline) override;
  std::size_t ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) override;
  bool HasPendingData() const noexcept override { return plainPos_ < plain_.size(); }
  void Shutdown() noexcept override { transport_->Shutdown(); }
  void Close() noexcept override { transport_->Close(); }

 private:
  // Every TLS failure carries the certificate fingerprint, which stays empty until
  // CheckCertificate has computed it.
  [[noreturn]] void Fail(TlsFailure failure, std::string detail = {}) const {
    throw TlsError(failure, hostPort_, certSha256_, std::move(detail));
  }
  void AcquireCredentials();
  // One step of the handshake over what arrived so far; returns the stack's status.
  SECURITY_STATUS Step(bool first, Deadline deadline);
  // Appends what the transport delivers to incoming_; false when the server closed.
  bool Fill(Deadline deadline);
  void CheckCertificate();
  // After a renegotiation request (a TLS 1.3 ticket or key update), feeds the stack until done.
  void Renegotiate(Deadline deadline);

  std::unique_ptr<ByteStream> transport_;
  TlsOptions options_;
  std::string hostPort_;
  std::wstring wideHost_;
  std::string certSha256_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  // True until the handshake finishes; while true, Fill reads through HandshakeRead and passes
  // each chunk to watch_.
  bool handshaking_ = true;
  bool peerClosed_ = false;
  SecPkgContext_StreamSizes sizes_{};
  Bytes incoming_;  // encrypted bytes not yet processed
  Bytes plain_;     // decrypted bytes not yet handed out
  std::size_t plainPos_ = 0;
  HandshakeWatch watch_;
};

// Tries the credential form that can offer TLS 1.3, then the older form with TLS 1.2 and 1.3, then
// TLS 1.2 alone, keeping the first the stack accepts. Only when all three are refused does it
// fail, quoting the last status.
void SchannelStream::AcquireCredentials() {
  constexpr DWORD kFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // Current systems: the credential form that can offer TLS 1.3, everything below 1.2 disabled.
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = kFlags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &current, nullptr, nullptr, &credentials_, nullptr);
  // Older systems know only the older form: TLS 1.2 and 1.3, or 1.2 alone.
  for (DWORD protocols :
       {DWORD{SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT}, DWORD{SP_PROT_TLS1_2_CLIENT}}) {
    // Checked at the top of each pass, so a success from the previous attempt skips the remaining
    // forms.
    if (status == SEC_E_OK) break;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = protocols;
    older.dwFlags = kFlags;
    status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &older, nullptr, nullptr, &credentials_, nullptr);
  }
  if (status != SEC_E_OK) {
    Fail(TlsFailure::kHandshakeFailed, "the system's TLS stack refused: " + StatusText(status));
  }
  haveCredentials_ = true;
}

// Reads once, at most 16 KiB, and appends, so a record may build up in incoming_ over several
// calls. Zero bytes means the server closed; nothing is appended.
bool SchannelStream::Fill(Deadline deadline) {
  std::uint8_t chunk[16384];
  const std::size_t n = handshaking_ ? HandshakeRead(*transport_, chunk, deadline)
                                     : transport_->ReadSome(chunk, deadline);
  if (n == 0) return false;
  if (handshaking_) watch_.Received(ByteView(chunk, n));
  incoming_.insert(incoming_.end(), chunk, chunk + n);
  return true;
}

// The first step passes no input and creates context_; later steps hand all of incoming_ to the
// stack as one token, with a second buffer in which the stack reports the trailing bytes it did
// not consume.
SECURITY_STATUS SchannelStream::Step(bool first, Deadline deadline) {
  SecBuffer in[2] = {
      {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  unsigned long attributes = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials_, first ? nullptr : &context_, const_cast<wchar_t*>(wideHost_.c_str()),
      kContextFlags, 0, 0, first ? nullptr : &inDesc, 0, first ? &context_ : nullptr, &outDesc,
      &attributes, nullptr);
  // Only a first call that succeeded created a context; the flag tells the destructor whether
  // there is one to delete.
  if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
  ContextBuffer token{out[0].pvBuffer};
  // The stack needs more: incoming_ stays whole, to be extended by Fill and offered again from its
  // start.
  if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
  if (out[0].cbBuffer != 0 && out[0].pvBuffer != nullptr &&
      (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
    transport_->WriteAll(
        ByteView(static_cast<const std::uint8_t*>(out[0].pvBuffer), out[0].cbBuffer), deadline);
  }
  if (!first) {
    // What the stack did not take belongs to the next step (or is application data).
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer <= incoming_.size()) {
      incoming_.erase(incoming_.begin(),
                      incoming_.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
    } else if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
               status == SEC_I_INCOMPLETE_CREDENTIALS) {
      incoming_.clear();
    }
  }
  return status;
}

void SchannelStream::Handshake(Deadline deadline) {
  AcquireCredentials();
  SECURITY_STATUS status = Step(true, deadline);
  while (status != SEC_E_OK) {
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE &&
        status != SEC_I_INCOMPLETE_CREDENTIALS) {
      Fail(watch_.OnFailure(), StatusText(status));
    }
    // Reads only when the stack asked for more of a message, or wants to continue with nothing
    // buffered; leftover bytes are stepped first, and after SEC_I_INCOMPLETE_CREDENTIALS the step
    // is repeated without reading.
    if ((status != SEC_I_INCOMPLETE_CREDENTIALS && incoming_.empty()) ||
        status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!Fill(deadline)) Fail(watch_.OnClose());
    }
    status = Step(false, deadline);
  }
  // Cleared first, so later reads go straight to the transport's ReadSome; bytes left in incoming_
  // after the last step are application data for ReadSome.
  handshaking_ = false;
  const SECURITY_STATUS sizes =
      QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (sizes != SEC_E_OK) Fail(TlsFailure::kHandshakeFailed, StatusText(sizes));
  // Whatever the credentials allowed: nothing older than TLS 1.2 carries the request.
  SecPkgContext_ConnectionInfo info{};
  // If the connection info cannot be read, this check is skipped.
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
      (info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
    Fail(TlsFailure::kHandshakeFailed, "the server offers only protocols older than TLS 1.2");
  }
  CheckCertificate();
}

// Records the leaf certificate's fingerprint, then, without pins, builds the chain and asks the
// SSL policy twice so that trust, dates and host name become separate facts. JudgeCertificate
// turns facts and pins into the decision.
void SchannelStream::CheckCertificate() {
  CertOwner leaf;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf.cert) != SEC_E_OK ||
      leaf.cert == nullptr) {
    Fail(TlsFailure::kHandshakeFailed, "the server sent no certificate");
  }
  CertificateFacts facts;
  // Computed before any other check so that every later failure names the certificate.
  facts.sha256 = Sha256Of(ByteView(leaf.cert->pbCertEncoded, leaf.cert->cbCertEncoded));
  certSha256_ = HexOf(facts.sha256);
  // With pins set, the chain, date and name facts are not gathered; JudgeCertificate decides from
  // the fingerprint and the pins.
  if (options_.pins.empty()) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    ChainOwner chain;
    // The leaf's own store is passed as the additional store, so intermediates the server sent can
    // complete the chain.
    if (!CertGetCertificateChain(nullptr, leaf.cert, nullptr, leaf.cert->hCertStore, &para, 0,
                                 nullptr, &chain.chain)) {
      Fail(TlsFailure::kUntrusted);
    }
    facts.timeValid = (chain.chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0;
    // The chain's trust on its own: dates and name are judged apart.
    const DWORD trust =
        SslPolicyError(chain.chain, wideHost_, kIgnoreDateInvalid | kIgnoreNameInvalid);
    // These two codes still count as a trusted chain: an expired leaf from a known authority gives
    // CERT_E_EXPIRED here, so chainTrusted is true and the next line sets timeValid false.
    facts.chainTrusted = trust == 0 || trust == static_cast<DWORD>(CERT_E_EXPIRED) ||
                         trust == static_cast<DWORD>(CERT_E_CN_NO_MATCH);
    if (trust == static_cast<DWORD>(CERT_E_EXPIRED)) facts.timeValid = false;
    // Authority, dates and usage are ignored here, so only the name is left to fail.
    const DWORD name = SslPolicyError(chain.chain, wideHost_,
                                      kIgnoreUnknownCa | kIgnoreDateInvalid | kIgnoreWrongUsage);
    // The name matches unless either policy call reported a name mismatch.
    facts.nameMatches = name != static_cast<DWORD>(CERT_E_CN_NO_MATCH) &&
                        trust != static_cast<DWORD>(CERT_E_CN_NO_MATCH);
  }
  if (const auto failure = JudgeCertificate(facts, options_.pins)) Fail(*failure);
}

// Sends data in records of at most cbMaximumMessage bytes, each laid out as header, data and
// trailer in one reused buffer; with a maximum of 16384, 40000 bytes go as 16384, 16384 and 7232.
// Empty data sends nothing.
void SchannelStream::WriteAll(ByteView data, Deadline deadline) {
  Bytes record;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
    record.assign(sizes_.cbHeader + n + sizes_.cbTrailer, 0);
    std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) {
      throw ConnectionError("The TLS connection to the server at " + hostPort_ +
                            " failed while sending: " + StatusText(status));
    }
    // Sends the three lengths as EncryptMessage left them, which may be shorter than the space
    // reserved for the trailer.
    transport_->WriteAll(
        ByteView(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer),
        deadline);
    data = data.subspan(n);
  }
}

// Feeds the stack the bytes left after DecryptMessage asked for renegotiation, reading more when
// needed. Unlike Handshake, failures are ConnectionError and SEC_I_INCOMPLETE_CREDENTIALS is not
// accepted.
void SchannelStream::Renegotiate(Deadline deadline) {
  SECURITY_STATUS status = Step(false, deadline);
  while (status != SEC_E_OK) {
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
      throw ConnectionError("The TLS connection to the server at " + hostPort_ +
                            " failed: " + StatusText(status));
    }
    if (incoming_.empty() || status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!Fill(deadline)) {
        throw ConnectionError("The server at " + hostPort_ + " closed the connection");
      }
    }
    status = Step(false, deadline);
  }
}

std::size_t SchannelStream::ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (buffer.empty()) return 0;
  while (plainPos_ == plain_.size()) {
    if (peerClosed_) return 0;
    // Bytes already in incoming_ are decrypted before reading more, since one read can carry
    // several records.
    if (incoming_.empty() && !Fill(deadline)) {
      peerClosed_ = true;
      return 0;
    }
    // Decryption works in place: the first buffer holds all of incoming_, and the empty ones
    // receive the header, data, trailer and any bytes past the first record.
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    // A partial record: read more and retry from its start; the server closing here ends the
    // stream.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!Fill(deadline)) {
        peerClosed_ = true;
        return 0;
      }
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      throw ConnectionError("The TLS connection to the server at " + hostPort_ +
                            " failed while receiving: " + StatusText(status));
    }
    // The data and extra buffers point into incoming_, so both are copied out before incoming_ is
    // replaced.
    Bytes extra;
    plain_.clear();
    plainPos_ = 0;
    for (const SecBuffer& b : buffers) {
      const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
      if (b.BufferType == SECBUFFER_DATA && p != nullptr) plain_.assign(p, p + b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA && p != nullptr) extra.assign(p, p + b.cbBuffer);
    }
    incoming_ = std::move(extra);
    // Plaintext decrypted with the close is still handed out; the next call then returns 0.
    if (status == SEC_I_CONTEXT_EXPIRED) peerClosed_ = true;
    // A record that only triggers renegotiation leaves plain_ empty, so the loop goes round again.
    if (status == SEC_I_RENEGOTIATE) Renegotiate(deadline);
  }
  const std::size_t n = std::min(buffer.size(), plain_.size() - plainPos_);
  std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plainPos_), n, buffer.begin());
  plainPos_ += n;
  return n;
}

}  // namespace

// If the handshake or certificate check throws, the stream and its transport are destroyed on the
// way out.
std::unique_ptr<ByteStream> StartTls(std::unique_ptr<ByteStream> transport,
                                     const TlsOptions& options, Deadline deadline) {
  auto stream = std::make_unique<SchannelStream>(std::move(transport), options);
  stream->Handshake(deadline);
  return stream;
}

}  // namespace datasnap
