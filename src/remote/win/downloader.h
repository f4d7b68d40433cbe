// The support module's download over WinHTTP: one blocking GET with bounded waits, the body
// written to the file as it arrives.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "remote/session_os.h"

namespace tendrion::remote {

class WinHttpDownloader final : public Downloader {
 public:
  struct Limits {
    std::int64_t maxBytes = std::int64_t{256} << 20;  // the module is far smaller
    int stallMs = 60'000;                             // no byte for this long ends it
  };

  WinHttpDownloader() = default;
  explicit WinHttpDownloader(Limits limits) : limits_(limits) {}

  // Uses the user's proxy configuration; follows redirects to the same host only, never from
  // HTTPS to HTTP.
  void Download(const std::string& url, const std::string& path,
                DownloadObserver& observer) override;

  // From any thread: ends the running download (and any later one) at once. Its request is
  // closed, so a call that waits on the server returns, and Download throws. Never throws.
  void Abort() noexcept;

  // The request that Abort may close; whoever closes it first, the download or Abort, is the
  // only one to.
  struct AbortState {
    std::mutex mutex;
    bool aborted = false;
    void* active = nullptr;  // HINTERNET
  };

 private:
  Limits limits_;
  AbortState abort_;
};

}  // namespace tendrion::remote
