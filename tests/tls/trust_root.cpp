// tls-trust-root: adds a test authority to the current user's trusted roots of a Wine prefix, or
// removes it again, so that the end-to-end test can check the system-roots road.
//
//   tls-trust-root add|remove CERT.der
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: tls-trust-root add|remove CERT.der\n", stderr);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fputs("cannot read the certificate\n", stderr);
    return 1;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the root store (%lu)\n", GetLastError());
    return 1;
  }
  bool ok = false;
  if (lstrcmpW(argv[1], L"add") == 0) {
    ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = cert ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, cert, nullptr)
                                : nullptr;
    ok = found == nullptr || CertDeleteCertificateFromStore(found) != FALSE;
    if (cert != nullptr) CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  if (!ok) std::fprintf(stderr, "the store refused (%lu)\n", GetLastError());
  return ok ? 0 : 1;
}
