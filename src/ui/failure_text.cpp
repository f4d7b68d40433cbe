#include "ui/failure_text.h"

#include <windows.h>

#include "datasnap/tls/tls.h"
#include "ui/resource.h"
#include "win32/text.h"

namespace tendrion {

namespace {

UINT TextId(datasnap::TlsFailure failure) {
  using datasnap::TlsFailure;
  switch (failure) {
    case TlsFailure::kPinMismatch:
      return IDS_TLS_PIN_MISMATCH;
    case TlsFailure::kUntrusted:
      return IDS_TLS_UNTRUSTED;
    case TlsFailure::kExpired:
      return IDS_TLS_EXPIRED;
    case TlsFailure::kHostMismatch:
      return IDS_TLS_HOST_MISMATCH;
    case TlsFailure::kNotTls:
      return IDS_TLS_NOT_TLS;
    case TlsFailure::kClosedBeforeTls:
      return IDS_TLS_CLOSED_BEFORE_TLS;
    case TlsFailure::kClosedInHandshake:
      return IDS_TLS_CLOSED_IN_HANDSHAKE;
    case TlsFailure::kHandshakeFailed:
      break;
  }
  return IDS_TLS_HANDSHAKE_FAILED;
}

}  // namespace

std::string FailureText(const std::exception& failure) {
  if (const auto* tls = dynamic_cast<const datasnap::TlsError*>(&failure)) {
    // The certificate's hash for the texts about the certificate, the detail for the rest.
    const std::string& second = tls->CertSha256().empty() ? tls->Detail() : tls->CertSha256();
    return win32::Narrow(win32::FormatString(TextId(tls->Failure()), {tls->HostPort(), second}));
  }
  if (const auto* pin = dynamic_cast<const datasnap::PinFormatError*>(&failure)) {
    return win32::Narrow(win32::FormatString(IDS_TLS_BAD_PIN, {pin->Text()}));
  }
  return failure.what();
}

}  // namespace tendrion
