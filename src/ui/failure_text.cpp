/*
 * Turns the server link's exceptions into std::runtime_error with texts from the string resources.
 * RethrowServerFailure rethrows the current exception inside a try, so each catch clause picks a
 * resource by exception type. TextId gives each TLS failure kind its own resource, and WithDetail
 * appends the library's message below the sentence naming the server.
 */
#include "ui/failure_text.h"

#include <windows.h>

#include <stdexcept>

#include "datasnap/errors.h"
#include "datasnap/tls/tls.h"
#include "ui/resource.h"
#include "win32/text.h"

namespace tendrion {

namespace {

UINT TextId(datasnap::TlsFailure failure) {
  using datasnap::TlsFailure;
  // kHandshakeFailed, and any value outside the listed cases, falls through to the generic
  // handshake text.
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

// The program's sentence about the server, then the detail on a line of its own.
std::runtime_error WithDetail(UINT id, const std::string& server, const char* detail) {
  // The "\r" puts the library's detail on a line of its own below the formatted sentence.
  return std::runtime_error(win32::Narrow(win32::FormatString(id, {server})) + "\r" + detail);
}

}  // namespace

void RethrowServerFailure(const std::string& server) {
  try {
    // A bare throw needs an exception being handled; called outside a handler it calls
    // std::terminate. Types not caught below leave this function unchanged.
    throw;
  } catch (const datasnap::TlsError& e) {
    // The certificate's hash for the texts about the certificate, the detail for the rest.
    const std::string& second = e.CertSha256().empty() ? e.Detail() : e.CertSha256();
    // The TLS texts name the host and port taken from the error itself, not the server argument.
    throw std::runtime_error(
        win32::Narrow(win32::FormatString(TextId(e.Failure()), {e.HostPort(), second})));
  } catch (const datasnap::PinFormatError& e) {
    throw std::runtime_error(win32::Narrow(win32::FormatString(IDS_TLS_BAD_PIN, {e.Text()})));
  } catch (const datasnap::ConnectionError& e) {
    throw WithDetail(IDS_SERVER_UNREACHABLE, server, e.what());
  } catch (const datasnap::ProtocolError& e) {
    throw WithDetail(IDS_SERVER_BAD_REPLY, server, e.what());
  } catch (const datasnap::ServerError& e) {
    throw WithDetail(IDS_SERVER_REPORTED, server, e.what());
  }
}

}  // namespace tendrion
