// The program through the TLS tunnel, over the system's TLS stack. tests/e2e/tls_program.sh runs
// these with stunnel (and a test certificate) in front of a test support server and names them
// in the environment; without it they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "remote/http_test_server.h"
#include "remote/session_environment.h"
#include "ui/ui_fixture.h"
#include "win32/text.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// Returns an empty string for an unset variable, so callers cannot tell "unset" from "set to
// empty"; SetUp and the cases below test only for emptiness.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Fixture that reads the tunnel's ports and pins from the environment before HostTest::SetUp runs;
// if any of the four is empty, every test in the suite is skipped.
class TlsProgramTest : public HostTest {
 protected:
  void SetUp() override {
    tunnelPort_ = Env("TENDRION_TLS_PORT");
    plainPort_ = Env("TENDRION_TLS_PLAIN_PORT");
    pin_ = Env("TENDRION_TLS_PIN");
    otherPin_ = Env("TENDRION_TLS_OTHER_PIN");
    // The skip comes before HostTest::SetUp, so a run without the script creates no host fixture
    // state at all.
    if (tunnelPort_.empty() || plainPort_.empty() || pin_.empty() || otherPin_.empty()) {
      GTEST_SKIP() << "needs stunnel in front of a test support server (tests/e2e/tls_program.sh)";
    }
    HostTest::SetUp();
  }

  // The refresh failure box that the program shows for failure (its Hungarian text).
  static std::wstring RefreshFailure(const std::wstring& failure) {
    // The failure text is placed between the fixed lines with \r breaks; NormalizeBreaks is
    // applied here and to the box's text in the refusal test, so both sides compare with the same
    // breaks.
    return NormalizeBreaks(L"A számítógépek és eszközök listája nem elérhető!\r\r(Hibajelentés:\r" +
                           failure + L"\r)\r\rElindítja hagyományos módon a távsegítség kérését?");
  }

  // The text about a certificate of the tunnel on port: what is wrong with it, and its hash.
  static std::wstring Certificate(const std::string& port, const std::wstring& what,
                                  const std::string& sha) {
    // Builds the "localhost:port ... reason, then SHA-256 hash" message; Widen turns the narrow
    // port and hash into wide text. The expired and other-host cases share this shape and differ
    // only in the reason and the hash.
    return L"A(z) localhost:" + tendrion::win32::Widen(port) +
           L" címen elért kiszolgáló tanúsítványa " + what +
           L"\rA tanúsítvány SHA-256 ujjlenyomata:\r" + tendrion::win32::Widen(sha);
  }

  // pin_ is the hash the tunnel's certificate reports (the wrong-pin case expects it in the
  // message); otherPin_ is a well-formed pin that does not match; plainPort_ serves without TLS.
  std::string tunnelPort_, plainPort_, pin_, otherPin_;
};

TEST_F(TlsProgramTest, MatchingPinFillsTheDirectoryThroughTheTunnel) {
  // The pin as a certificate viewer shows it, upper case, after one that does not match.
  std::string viewerPin;
  // Splits pin_ into two-character groups joined by colons, then upper-cases them: "ab12cd"
  // becomes "ab:12:cd" and then "AB:12:CD". So the test also shows that colon-separated upper-case
  // pins are accepted.
  for (std::size_t i = 0; i < pin_.size(); i += 2) {
    if (i != 0) viewerPin += ':';
    viewerPin.append(pin_, i, 2);
  }
  for (char& c : viewerPin)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two pins separated by ", ", with the non-matching one first. The connection can only succeed
  // if the program tries every listed pin, not just the first.
  Ini({"ServerURL=localhost", "ServerPort=" + tunnelPort_, "ServerTLS=1",
       "ServerCertSHA256=" + otherPin_ + ", " + viewerPin});
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  // On a timeout, the failure message prints the tree as it stands, so a partial or empty
  // directory is visible.
  EXPECT_TRUE(WaitUntil([&] { return Tree(host, main) == kTwoEntryTree; }, 60s))
      << Tree(host, main);
  // A filled directory must come with no box at all; any box here means a failure was reported
  // even though the tree filled.
  EXPECT_TRUE(host.Boxes().empty());
}

TEST_F(TlsProgramTest, RefusalsShowTheirOwnHungarianText) {
  struct Case {
    const char* name;
    std::vector<std::string> ini;
    std::wstring failure;
  };
  const std::vector<Case> cases = {
      {"wrong pin",
       {"ServerURL=localhost", "ServerPort=" + tunnelPort_, "ServerTLS=1",
        "ServerCertSHA256=" + otherPin_},
       L"A(z) localhost:" + tendrion::win32::Widen(tunnelPort_) +
           L" címen elért kiszolgáló tanúsítványa nem egyezik a beállított ujjlenyomatok "
           L"(ServerCertSHA256) egyikével sem.\rA tanúsítvány SHA-256 ujjlenyomata:\r" +
           tendrion::win32::Widen(pin_)},
      {"server without TLS",
       {"ServerURL=localhost", "ServerPort=" + plainPort_, "ServerTLS=1",
        "ServerCertSHA256=" + pin_},
       L"A(z) localhost:" + tendrion::win32::Widen(plainPort_) +
           L" címen elért kiszolgáló válasz nélkül bontotta a kapcsolatot a TLS-kapcsolat "
           L"kezdetén; lehet, hogy nem használ TLS-t."},
      {"expired certificate",
       {"ServerURL=localhost", "ServerPort=" + Env("TENDRION_TLS_EXPIRED_PORT"), "ServerTLS=1"},
       Certificate(Env("TENDRION_TLS_EXPIRED_PORT"), L"lejárt vagy még nem érvényes.",
                   Env("TENDRION_TLS_EXPIRED_PIN"))},
      {"certificate for another host",
       {"ServerURL=localhost", "ServerPort=" + Env("TENDRION_TLS_OTHERHOST_PORT"), "ServerTLS=1"},
       Certificate(Env("TENDRION_TLS_OTHERHOST_PORT"), L"más gépnévre szól.",
                   Env("TENDRION_TLS_OTHERHOST_PIN"))},
      {"self-made certificate",
       {"ServerURL=localhost", "ServerPort=" + Env("TENDRION_TLS_SELFMADE_PORT"), "ServerTLS=1"},
       L"A(z) localhost:" + tendrion::win32::Widen(Env("TENDRION_TLS_SELFMADE_PORT")) +
           L" címen elért kiszolgáló tanúsítványát nem olyan hitelesítő adta ki, amelyben ez a "
           L"számítógép megbízik.\rA tanúsítvány SHA-256 ujjlenyomata:\r" +
           tendrion::win32::Widen(Env("TENDRION_TLS_SELFMADE_PIN"))},
      {"closed during the handshake",
       {"ServerURL=localhost", "ServerPort=" + Env("TENDRION_TLS_CUT_PORT"), "ServerTLS=1"},
       L"A(z) localhost:" + tendrion::win32::Widen(Env("TENDRION_TLS_CUT_PORT")) +
           L" címen elért kiszolgáló a TLS-kapcsolat felépítése közben bontotta a kapcsolatot."},
      {"malformed pin",
       {"ServerURL=localhost", "ServerPort=" + tunnelPort_, "ServerTLS=1",
        "ServerCertSHA256=12:ab"},
       L"A ServerCertSHA256 beállítás értéke („12:ab”) nem hexadecimális SHA-256 ujjlenyomat "
       L"(64 számjegy)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Relies on every case putting its ServerPort line second. An unset port leaves just
    // "ServerPort=", which would otherwise fail for an unrelated reason with a confusing text
    // mismatch.
    ASSERT_FALSE(c.ini[1] == "ServerPort=") << "the script names no port for this case";
    Ini(c.ini);
    HostProcess& host = Start();
    HWND main = MainWindow(host);
    ASSERT_NE(main, nullptr);
    // The box is found by kErrorTitle; the 60 s allow for the TLS attempt to fail.
    const auto box = host.WaitForBox(kErrorTitle, 60s);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(NormalizeBreaks(box->AllText()), RefreshFailure(c.failure));
    // Answering the box with kNo leaves the program on its main window. The window is then closed,
    // so the next case starts with no host running.
    ASSERT_TRUE(PressButton(box->hwnd, kNo));
    ASSERT_TRUE(WaitUntil([&] { return host.Boxes().empty(); }));
    PostMessageW(main, WM_CLOSE, 0, 0);
    // Exit code 0 after WM_CLOSE shows that a refused connection does not end the program with an
    // error code.
    EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
  }
}

// The whole request through the tunnel: the support module comes from an HTTP test server as a
// stand-in program; the script checks what the server received and what the capture holds.
TEST_F(TlsProgramTest, RequestGoesThroughTheTunnelAndIsAccepted) {
  // The relay's port differs from the tunnel's. This test needs it and the password, which SetUp
  // does not check.
  const std::string relayPort = Env("TENDRION_TLS_RELAY_PORT");
  const std::string password = Env("TENDRION_TLS_PASSWORD");
  ASSERT_FALSE(relayPort.empty() || password.empty()) << "the script names the relay's port";
  // Session processes are stopped before the run and again at the end, so none survive into or out
  // of this test.
  sessiontest::StopSessionProcesses();
  sessiontest::SessionFolder session(L"Temp");
  // The variable is set for the scope of the test and carries an id and the script's password.
  sessiontest::ScopedVariable module(
      L"TENDRION_FIXTURE_MODULE", L"id=123 456 789;password=" + tendrion::win32::Widen(password));
  const std::string bytes =
      sessiontest::FileBytes(sessiontest::FixtureDir() / L"fixture_module.exe");
  // The download server hands out the bytes of fixture_module.exe. ModuleSHA256 below is the hash
  // of those same bytes, so the configured hash matches exactly what is served.
  tendrion::test::HttpTestServer download(bytes);
  Ini({"ServerURL=localhost", "ServerPort=" + relayPort, "ServerTLS=1", "ServerCertSHA256=" + pin_,
       "DownloadServer=127.0.0.1:" + std::to_string(download.Port()),
       "ModuleSHA256=" + sessiontest::Sha256Hex(bytes)});
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Tree(host, main) == kTwoEntryTree; }, 60s))
      << Tree(host, main);
  // Pressing OK on the filled directory starts the request.
  ASSERT_TRUE(PressControl(main, kOkId));
  // Accepted: the program ends on its own, without a box.
  bool boxSeen = false;
  // The predicate latches boxSeen, so the wait ends at the first box or at the host's exit, at
  // most 90 s. Its result is ignored because the checks below decide.
  WaitUntil(
      [&] {
        boxSeen = boxSeen || !host.Boxes().empty();
        return boxSeen || !host.Running();
      },
      90s);
  // On failure, prints the first box's text if one is still shown, otherwise nothing.
  EXPECT_FALSE(boxSeen) << Narrow(
      NormalizeBreaks(host.Boxes().empty() ? L"" : host.Boxes()[0].AllText()));
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
  sessiontest::StopSessionProcesses();
}

}  // namespace
}  // namespace uitest
