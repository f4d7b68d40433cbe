// The program's DLLs come from the system folder only. Wine's loader ignores the image's
// search flags for imported DLLs, so a planted DLL cannot show it here; the image itself must
// carry them, as Windows reads them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

using DllSearchTest = HostTest;

template <typename T>
T At(const std::string& image, std::size_t offset) {
  T value{};
  if (offset + sizeof value <= image.size())
    std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

TEST_F(DllSearchTest, ImportedDllsAreSearchedForInTheSystemFolderOnly) {
  std::ifstream in(Exe(), std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto pe = At<LONG>(image, offsetof(IMAGE_DOS_HEADER, e_lfanew));
  const auto headers = At<IMAGE_NT_HEADERS64>(image, static_cast<std::size_t>(pe));
  ASSERT_EQ(headers.Signature, IMAGE_NT_SIGNATURE);
  const IMAGE_DATA_DIRECTORY entry =
      headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  ASSERT_NE(entry.VirtualAddress, 0u) << "the image has no load configuration";

  // The loader reads the structure from the mapped image: find it through the sections.
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      image.data() + pe + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
      headers.FileHeader.SizeOfOptionalHeader);
  std::size_t offset = 0;
  for (WORD i = 0; i < headers.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    std::memcpy(&section, sections + i, sizeof section);
    if (entry.VirtualAddress >= section.VirtualAddress &&
        entry.VirtualAddress < section.VirtualAddress + section.SizeOfRawData) {
      offset = section.PointerToRawData + entry.VirtualAddress - section.VirtualAddress;
    }
  }
  ASSERT_NE(offset, 0u);
  const auto config = At<IMAGE_LOAD_CONFIG_DIRECTORY64>(image, offset);
  EXPECT_EQ(config.Size, sizeof config);
  // DependentLoadFlags, in the field older headers call Reserved1.
  EXPECT_EQ(config.Reserved1, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace
}  // namespace uitest
