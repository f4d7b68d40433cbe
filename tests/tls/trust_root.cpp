// tls-trust-root: adds a test authority to the current user's trusted roots of a Wine prefix, or
// removes it again, so that the end-to-end test can check the system-roots road; "check" exits
// with 0 once a chain built for the certificate ends in a trusted root.
//
//   tls-trust-root add|remove|check CERT.der
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: tls-trust-root add|remove|check CERT.der\n", stderr);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fputs("cannot read the certificate\n", stderr);
    return 1;
  }
  if (lstrcmpW(argv[1], L"check") == 0) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const bool built = cert != nullptr && CertGetCertificateChain(nullptr, cert, nullptr, nullptr,
                                                                  &para, 0, nullptr, &chain);
    const bool trusted =
        built && (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
    if (chain != nullptr) CertFreeCertificateChain(chain);
    if (cert != nullptr) CertFreeCertificateContext(cert);
    return trusted ? 0 : 1;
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
    // Deleting through the store API does not last in Wine's registry stores: delete the
    // certificate's key (named by its SHA-1 thumbprint) instead.
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    BYTE sha1[20];
    DWORD size = sizeof sha1;
    if (cert != nullptr &&
        CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, sha1, &size)) {
      std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
      for (DWORD i = 0; i < size; ++i) {
        wchar_t digits[3];
        swprintf(digits, 3, L"%02X", sha1[i]);
        key += digits;
      }
      const LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
      ok = rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }
    if (cert != nullptr) CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  if (!ok) std::fprintf(stderr, "the store refused (%lu)\n", GetLastError());
  return ok ? 0 : 1;
}
