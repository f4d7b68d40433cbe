// Prints the support server link's figures: round trips per operation, the time to fetch a
// 10,000-entry staff list over loopback, the "Blowfish" filter's throughput against
// libgcrypt's raw Blowfish ECB on the same data, and (on Linux, with stunnel and openssl at
// hand) the cost of the TLS tunnel: network round trips and time with and without it.
#include <gcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/sql_connection.h"
#include "server/connection_settings.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"
#include "support_server/test_support_server.h"
#ifndef _WIN32
#include "tls_bench.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs f the given number of times and returns the middle entry of the sorted times. For 21 runs
// this is index 10. For an even count it is the upper of the two middle entries. runs must be at
// least one.
template <typename F>
double MedianSeconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(Seconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string StaffList(int entries) {
  // Entry i gets tag i % 6, so the tags cycle in screen order. Entry 7, for example, carries
  // "[SM]". Each entry ends with CR LF.
  static const char* tags[] = {"[SD]", "[SM]", "[HD]", "[HM]", "[OD]", "[OM]"};
  std::string list;
  for (int i = 0; i < entries; ++i) {
    // The names contain non-ASCII letters, so each entry holds multibyte UTF-8.
    list += tags[i % 6] + std::string("Munkatárs Árvíztűrő ") + std::to_string(i) + "\r\n";
  }
  return list;
}

// Pairs a test server with a connection aimed at its loopback port. Members are destroyed in
// reverse order, so the connection goes before the server.
struct Link {
  support_server::TestSupportServer server;
  datasnap::TSQLConnection connection;

  explicit Link(support_server::ServerConfig config) : server(std::move(config)) {
    tendrion::InitSupportServerConnection(connection);
    tendrion::SetSupportServer(connection, "127.0.0.1", server.Port());
  }

  std::string FetchList() { return tendrion::FetchClientNameList(connection); }
};

// Counts only the round trips the server records during this one operation.
int RoundTripsOf(Link& link, void (*operation)(Link&)) {
  link.server.ClearRecords();
  const int before = link.server.RoundTrips();
  operation(link);
  return link.server.RoundTrips() - before;
}

void PrintRoundTrips() {
  support_server::ServerConfig config;
  config.staffList = StaffList(6);
  // The request below addresses exactly this client id.
  config.callbacks["[SD]Munkatárs Árvíztűrő 0"] = {};
  Link link(config);
  const int list = RoundTripsOf(link, [](Link& l) { (void)l.FetchList(); });
  const int notify = RoundTripsOf(link, [](Link& l) {
    tendrion::SendSupportRequest(l.connection, {"[SD]Munkatárs Árvíztűrő 0", "1", "p", ""});
  });
  // The list is replaced on the same server and link, so only its length changes between the two
  // fetches.
  link.server.SetStaffList(StaffList(10000));
  const int longList = RoundTripsOf(link, [](Link& l) { (void)l.FetchList(); });
  std::printf("round trips per operation (a stock client needs 5)\n");
  std::printf("  GetClientNameList, inline list       %d\n", list);
  std::printf("  NotifyCallback                       %d\n", notify);
  std::printf("  GetClientNameList, 10,000 entries    %d  (prepare + more_blob)\n", longList);
}

void PrintListTime() {
  support_server::ServerConfig config;
  config.staffList = StaffList(10000);
  Link link(config);
  std::size_t bytes = 0;
  // Every run fetches the same list, so the size kept from the last run stands for all of them.
  const double t = MedianSeconds(21, [&] { bytes = link.FetchList().size(); });
  std::printf("\nGetClientNameList, 10,000 entries (%zu bytes) over loopback, open to close\n",
              bytes);
  std::printf("  median of 21 runs                    %.2f ms\n", t * 1e3);
}

void PrintFilterThroughput() {
  // 4 << 20 is 4 MiB. This is a whole number of 8-byte Blowfish blocks, as ECB needs.
  const std::size_t size = 4u << 20;
  std::vector<std::uint8_t> data(size);
  // i * 131 + 7 is cut to a byte, which gives a fixed pattern that repeats every 256 bytes.
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // The filter and the raw cipher use the same key.
  const std::string key = tendrion::kDefaultTransportKey;

  auto filter = datasnap::CipherFilters::CreateCipherFilter("Blowfish", key);
  datasnap::Bytes encoded;
  // encoded from the last run is the input to the decode timing.
  const double encode = MedianSeconds(5, [&] { encoded = filter->ProcessInput(data); });
  const double decode = MedianSeconds(5, [&] { (void)filter->ProcessOutput(encoded); });

  gcry_cipher_hd_t h = nullptr;
  gcry_cipher_open(&h, GCRY_CIPHER_BLOWFISH, GCRY_CIPHER_MODE_ECB, 0);
  gcry_cipher_setkey(h, key.data(), key.size());
  std::vector<std::uint8_t> out(size);
  // The whole buffer is encrypted in a single call, which is the baseline the filter is measured
  // against.
  const double raw = MedianSeconds(
      5, [&] { gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size()); });
  gcry_cipher_close(h);

  // A factor above 1 in the lines below means the filter takes longer than the raw ECB call.
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("\n\"Blowfish\" filter on %.0f MiB (MiB/s of clear data)\n", mib);
  std::printf("  libgcrypt Blowfish ECB, one call     %8.1f\n", mib / raw);
  std::printf("  filter ProcessInput (encrypt + hex)  %8.1f   %.2fx the raw ECB time\n",
              mib / encode, encode / raw);
  std::printf("  filter ProcessOutput (hex + decrypt) %8.1f   %.2fx the raw ECB time\n",
              mib / decode, decode / raw);
}

}  // namespace

int main() {
  // The filters are registered and keyed before any Link opens a connection.
  datasnap::CipherFilters::RegisterCipherFilters();
  datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish,
                                  tendrion::kDefaultTransportKey);
  PrintRoundTrips();
  PrintListTime();
  PrintFilterThroughput();
#ifndef _WIN32
  // Runs only off Windows, where tls_bench.h is included.
  PrintTlsFigures();
#endif
  return 0;
}
