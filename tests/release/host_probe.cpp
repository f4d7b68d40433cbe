// Starts an installed TendrionHost.exe, waits for its main window and reports what it shows, so
// that a shell test can check what the program made of the settings an installer wrote.
//
//   host_probe EXE REPORT [--tree]
//
// REPORT (UTF-8) gets "caption: <the main window's caption>" and, with --tree, "tree:" followed
// by the staff tree once it has items, or "box: <title>: <text>" when a box appears instead.
// The program is ended afterwards. Exit status 0 when the window (and with --tree, the tree or
// a box) appeared in time, 1 otherwise.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ui/ui_driver.h"

namespace {

constexpr const wchar_t* kMainClass = L"TFormQelTendrionHost";
constexpr int kTreeId = 1001;
// Longer than a test's usual wait: the program's first start in a fresh Wine prefix is slow.
constexpr uitest::Millis kTimeout = std::chrono::seconds(60);

int Probe(const std::filesystem::path& exe, const std::filesystem::path& report, bool tree) {
  std::ofstream out(report, std::ios::binary);
  uitest::HostProcess process(exe);
  HWND main = process.WaitForWindow(kMainClass, kTimeout);
  if (main == nullptr) {
    out << "no main window\n";
    return 1;
  }
  out << "caption: " << uitest::Narrow(uitest::StoredText(main)) << "\n";
  if (!tree) return 0;

  HWND treeView = uitest::FindControl(main, kTreeId);
  std::vector<uitest::TreeItem> items;
  std::vector<uitest::Box> boxes;
  uitest::WaitUntil(
      [&] {
        items = process.ReadTree(treeView);
        boxes = process.Boxes();
        // The tree fills in slices and selects its first entry when it is complete.
        const bool filled = std::any_of(items.begin(), items.end(),
                                        [](const uitest::TreeItem& item) { return item.selected; });
        return filled || !boxes.empty();
      },
      kTimeout);
  if (!items.empty()) {
    out << "tree:\n" << uitest::Describe(items);
    return 0;
  }
  for (const auto& box : boxes) {
    out << "box: " << uitest::Narrow(box.title) << ": " << uitest::Narrow(box.AllText()) << "\n";
  }
  return boxes.empty() ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::cerr << "usage: host_probe EXE REPORT [--tree]\n";
    return 2;
  }
  try {
    return Probe(argv[1], argv[2], argc > 3 && std::wstring(argv[3]) == L"--tree");
  } catch (const std::exception& e) {
    std::cerr << "host_probe: " << e.what() << "\n";
    return 1;
  }
}
