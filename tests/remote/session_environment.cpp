#include "session_environment.h"

#include <tlhelp32.h>
#include <wincrypt.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "win32/text.h"
#include "wine/remove_tree.h"

namespace sessiontest {
namespace {

using tendrion::test::RemoveTree;

using tendrion::win32::Narrow;
using tendrion::win32::UniqueKernelHandle;
using tendrion::win32::Widen;

// Every program the session tests start, directly or through the session.
constexpr const wchar_t* kFixtureImages[] = {
    L"fixture_module.exe", L"fixture_client.exe", L"TendrionTV90.exe",       L"TeamViewer.exe",
    L"tv_x64.exe",         L"MyTeamViewer.exe",   L"TeamViewer_Service.exe",
};

std::wstring OriginalTempFolder() {
  static const std::wstring folder = [] {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    return std::wstring(path, length);
  }();
  return folder;
}

void ForEachProcess(const std::function<void(const PROCESSENTRY32W&)>& visit) {
  const tendrion::win32::UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    visit(entry);
  }
}

bool IsFixtureImage(const wchar_t* image) {
  for (const wchar_t* name : kFixtureImages) {
    if (_wcsicmp(image, name) == 0) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path FixtureDir() {
  std::wstring path = Widen(TENDRION_FIXTURE_DIR);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  // The cross build hands over a Linux path; Wine shows the Linux root as drive Z:.
  if (!path.empty() && path.front() == L'\\') path = L"Z:" + path;
  return path;
}

std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Narrow(file.wstring()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + Narrow(file.wstring()));
}

std::string Sha256Hex(const std::string& bytes) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  BYTE digest[32];
  DWORD size = sizeof digest;
  const bool done =
      CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
      CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()), 0) &&
      CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0);
  if (hash != 0) CryptDestroyHash(hash);
  if (provider != 0) CryptReleaseContext(provider, 0);
  if (!done || size != sizeof digest) throw std::runtime_error("SHA-256 not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

ScopedVariable::ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  if (length > 0 && length < 32768) old_ = std::wstring(buffer, length);
  SetEnvironmentVariableW(name, value.c_str());
}

ScopedVariable::~ScopedVariable() {
  SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

SessionFolder::SessionFolder(const std::wstring& tempName) {
  static std::atomic<int> counter{0};
  root_ = std::filesystem::path(OriginalTempFolder()) /
          (L"tendrion-session-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++));
  temp_ = root_ / tempName;
  RemoveTree(root_);
  std::filesystem::create_directories(temp_);
  tmp_.emplace(L"TMP", temp_.wstring());
  tempVariable_.emplace(L"TEMP", temp_.wstring());
  log_.emplace(L"TENDRION_FIXTURE_LOG", (root_ / L"fixture.log").wstring());
}

SessionFolder::~SessionFolder() {
  log_.reset();
  tempVariable_.reset();
  tmp_.reset();
  RemoveTree(root_);
}

std::vector<std::string> SessionFolder::LogLines() const {
  std::ifstream in(root_ / L"fixture.log", std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

Program StartProgram(const std::filesystem::path& exe) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    throw std::runtime_error("cannot start " + Narrow(exe.wstring()));
  }
  CloseHandle(info.hThread);
  return {UniqueKernelHandle(info.hProcess), info.dwProcessId};
}

bool HasEnded(const Program& program) {
  return WaitForSingleObject(program.process.get(), 0) == WAIT_OBJECT_0;
}

std::string ProcessListing() {
  std::string listing = "the running processes:";
  ForEachProcess([&](const PROCESSENTRY32W& entry) {
    listing += "\n  " + std::to_string(entry.th32ProcessID) + " (" +
               std::to_string(entry.th32ParentProcessID) + ") " + Narrow(entry.szExeFile);
  });
  return listing;
}

std::optional<Program> ChildOf(DWORD parent, const wchar_t* imageName) {
  std::optional<Program> child;
  ForEachProcess([&](const PROCESSENTRY32W& entry) {
    if (child || entry.th32ParentProcessID != parent || _wcsicmp(entry.szExeFile, imageName) != 0)
      return;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process != nullptr) child = Program{UniqueKernelHandle(process), entry.th32ProcessID};
  });
  return child;
}

void StopSessionProcesses() {
  const DWORD self = GetCurrentProcessId();
  // The command processors first, so that a batch file cannot start anything more; a second
  // round catches what one started meanwhile.
  for (int round = 0; round < 2; ++round) {
    std::vector<UniqueKernelHandle> stopping;
    for (bool processors : {true, false}) {
      ForEachProcess([&](const PROCESSENTRY32W& entry) {
        const bool ours = processors ? entry.th32ParentProcessID == self &&
                                           _wcsicmp(entry.szExeFile, L"cmd.exe") == 0
                                     : IsFixtureImage(entry.szExeFile);
        if (!ours) return;
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr) return;
        TerminateProcess(process, 1);
        stopping.emplace_back(process);
      });
    }
    for (const auto& process : stopping)
      WaitForSingleObject(process.get(), 5000);
  }
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

std::optional<LogEntry> FindStart(const std::vector<std::string>& lines, const std::string& what,
                                  std::size_t from) {
  const std::string prefix = what + " started ";
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) {
      return LogEntry{i, std::filesystem::path(Widen(lines[i].substr(prefix.size())))};
    }
  }
  return std::nullopt;
}

}  // namespace sessiontest
