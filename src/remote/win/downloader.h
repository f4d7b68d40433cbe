// The support module's download over WinHTTP: one blocking GET with bounded waits, the body
// written to the file as it arrives.
#pragma once

#include <string>

#include "remote/session_os.h"

namespace tendrion::remote {

class WinHttpDownloader final : public Downloader {
 public:
  void Download(const std::string& url, const std::string& path,
                DownloadObserver& observer) override;
};

}  // namespace tendrion::remote
