#include "wine/remove_tree.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tendrion::test {

namespace fs = std::filesystem;

namespace {

// Every entry below root, each folder after its contents, and root last. The listing is complete
// before anything is deleted, so no deletion can disturb it.
std::vector<fs::path> Listing(const fs::path& root) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(it->path());
  }
  // A folder is listed before what it holds; reversed, its contents come first.
  std::reverse(entries.begin(), entries.end());
  entries.push_back(root);
  return entries;
}

}  // namespace

bool RemoveTree(const fs::path& root, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::error_code error;
    for (const fs::path& entry : Listing(root))
      fs::remove(entry, error);
    if (!fs::exists(root, error) && !error) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tendrion::test
