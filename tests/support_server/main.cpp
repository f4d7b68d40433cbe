// tendrion-testserver: the test support server as a program, for the demo and for tests of the
// Windows programs. It speaks the server side of DataSnap over TCP on loopback.
//
//   --host H                 127.0.0.1 (default), localhost or ::1
//   --port N                 0 (default) picks a free port
//   --port-file FILE         writes the port there once listening
//   --key K | --no-filter    the "Blowfish" transport key (default: the shared one), or no filter
//   --list-file FILE         the staff list, UTF-8, used verbatim
//   --list TEXT              the staff list given inline (on Windows, ASCII only: the command
//                            line arrives in the ANSI code page)
//   --callback ID=RESULT[:RESPONSEJSON]
//                            what NotifyCallback answers for client id ID (repeatable); RESULT
//                            is true, false or null; without ":" the response is true, ":none"
//                            sends no response
//   --fault NAME             none, refuse, close-mid-reply, silent, garbage, wrong-key,
//                            huge-frame, huge-data-block, trickle, no-data-row, empty-result,
//                            stray-reply, tiny-chunks, empty-frames, garbled-reply,
//                            unknown-filter
//   --trickle N:MS[:STEP]    with --fault trickle: N bytes every MS milliseconds, from the
//                            answer to STEP (connect, prepare, execute, more_blob) on, or from
//                            the filter handshake's answer without STEP
//   --record FILE            appends one JSON line per request: method, commandText, strings
//   --inline-capacity N      longest staff list sent inline (bytes); longer goes by more_blob
//   --stdin-eof              also stops when standard input ends
//
// Prints "listening on HOST:PORT" and runs until SIGINT or SIGTERM (Ctrl+C on Windows).
// Wrong options print the usage to stderr and exit with 2.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/errors.h"
#include "datasnap/utf.h"
#include "support_server/server_session.h"
#include "support_server/test_support_server.h"

namespace {

using support_server::CallbackAnswer;
using support_server::Fault;
using support_server::ServerConfig;

volatile std::sig_atomic_t stopSignal = 0;
std::atomic<bool> inputEnded{false};

extern "C" void OnStopSignal(int) {
  stopSignal = 1;
}

constexpr const char* kUsage =
    "usage: tendrion-testserver [--host H] [--port N] [--port-file FILE]\n"
    "                           [--key K | --no-filter] [--list-file FILE | --list TEXT]\n"
    "                           [--callback ID=RESULT[:RESPONSEJSON]]... [--fault NAME]\n"
    "                           [--record FILE] [--inline-capacity N] [--stdin-eof]\n"
    "                           [--trickle N:MS[:STEP]]\n"
    "faults: none refuse close-mid-reply silent garbage wrong-key huge-frame huge-data-block\n"
    "        trickle no-data-row empty-result stray-reply tiny-chunks empty-frames\n"
    "        garbled-reply unknown-filter\n";

// A mistake in the options; main prints it with the usage.
struct UsageProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  ServerConfig config;
  std::string portFile;
  std::string recordFile;
  bool stdinEof = false;
};

Fault ParseFault(const std::string& name) {
  static const std::pair<const char*, Fault> kFaults[] = {
      {"none", Fault::None},
      {"refuse", Fault::Refuse},
      {"close-mid-reply", Fault::CloseMidReply},
      {"silent", Fault::Silent},
      {"garbage", Fault::Garbage},
      {"wrong-key", Fault::WrongKey},
      {"huge-frame", Fault::HugeFrame},
      {"huge-data-block", Fault::HugeDataBlock},
      {"trickle", Fault::Trickle},
      {"no-data-row", Fault::NoDataRow},
      {"empty-result", Fault::EmptyResult},
      {"stray-reply", Fault::StrayReply},
      {"tiny-chunks", Fault::TinyChunks},
      {"empty-frames", Fault::EmptyFrames},
      {"garbled-reply", Fault::GarbledReply},
      {"unknown-filter", Fault::UnknownFilter},
  };
  for (const auto& [text, fault] : kFaults) {
    if (name == text) return fault;
  }
  throw UsageProblem("unknown fault \"" + name + "\"");
}

unsigned long ParseNumber(const std::string& text, unsigned long max, const char* what) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || text[0] == '-' || value > max) {
    throw UsageProblem(std::string(what) + " must be a number from 0 to " + std::to_string(max) +
                       ", not \"" + text + "\"");
  }
  return value;
}

// ID=RESULT[:RESPONSEJSON]
std::pair<std::string, CallbackAnswer> ParseCallback(const std::string& text) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageProblem("--callback needs CLIENTID=RESULT[:RESPONSEJSON], not \"" + text + "\"");
  }
  std::string rest = text.substr(equals + 1);
  std::size_t colon = rest.find(':');
  std::string result = rest.substr(0, colon);
  CallbackAnswer answer;
  if (result == "true") {
    answer.result = true;
  } else if (result == "false") {
    answer.result = false;
  } else if (result == "null") {
    answer.result = std::nullopt;
  } else {
    throw UsageProblem("--callback result must be true, false or null, not \"" + result + "\"");
  }
  if (colon != std::string::npos) {
    std::string response = rest.substr(colon + 1);
    if (response == "none") {
      answer.responseJson = std::nullopt;
    } else {
      answer.responseJson = response;
    }
  }
  return {text.substr(0, equals), answer};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) throw UsageProblem("cannot read the staff list file \"" + path + "\"");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageProblem(option + " needs a value");
      return args[++i];
    };
    if (option == "--host") {
      options.config.host = value();
    } else if (option == "--port") {
      options.config.port = static_cast<std::uint16_t>(ParseNumber(value(), 65535, "--port"));
    } else if (option == "--port-file") {
      options.portFile = value();
    } else if (option == "--key") {
      // 8-bit text, as the program and the command-line client read their keys.
      if (const char32_t bad = datasnap::Utf8ToLatin1(value(), options.config.key); bad != 0) {
        throw UsageProblem("--key holds a character beyond U+00FF");
      }
      options.config.useBlowfish = true;
    } else if (option == "--no-filter") {
      options.config.useBlowfish = false;
    } else if (option == "--list-file") {
      options.config.staffList = ReadFile(value());
    } else if (option == "--list") {
      options.config.staffList = value();
    } else if (option == "--callback") {
      auto [clientId, answer] = ParseCallback(value());
      options.config.callbacks.insert_or_assign(clientId, answer);
    } else if (option == "--fault") {
      options.config.fault = ParseFault(value());
    } else if (option == "--trickle") {
      const std::string spec = value();
      const std::size_t first = spec.find(':');
      if (first == std::string::npos) throw UsageProblem("--trickle takes N:MS[:STEP]");
      const std::size_t second = spec.find(':', first + 1);
      options.config.trickleBytes = ParseNumber(spec.substr(0, first), 65535, "--trickle");
      if (options.config.trickleBytes == 0) throw UsageProblem("--trickle needs N of at least 1");
      options.config.trickleEvery = std::chrono::milliseconds(
          ParseNumber(spec.substr(first + 1, second - first - 1), 600000, "--trickle"));
      if (second != std::string::npos) options.config.trickleFrom = spec.substr(second + 1);
    } else if (option == "--record") {
      options.recordFile = value();
    } else if (option == "--inline-capacity") {
      options.config.inlineCapacity = ParseNumber(value(), 65535, "--inline-capacity");
    } else if (option == "--stdin-eof") {
      options.stdinEof = true;
    } else {
      throw UsageProblem("unknown option \"" + option + "\"");
    }
  }
  return options;
}

// One JSON line per request, appended and flushed at once so that a test can read it.
class RequestLog {
 public:
  explicit RequestLog(const std::string& path)
      : out_(std::filesystem::path(path), std::ios::binary | std::ios::app) {
    if (!out_) throw UsageProblem("cannot open the record file \"" + path + "\"");
  }
  void Write(const support_server::ReceivedRequest& request) {
    std::string line = "{\"method\":" + support_server::JsonQuote(request.method) +
                       ",\"commandText\":" + support_server::JsonQuote(request.commandText) +
                       ",\"strings\":[";
    for (std::size_t i = 0; i < request.strings.size(); ++i) {
      if (i > 0) line += ',';
      line += support_server::JsonQuote(request.strings[i]);
    }
    line += "]}\n";
    std::lock_guard lock(mutex_);
    out_ << line << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

void WritePortFile(const std::string& path, std::uint16_t port) {
  // Written aside and renamed, so a reader never sees a half-written number.
  std::filesystem::path target = std::filesystem::path(path);
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << port << '\n';
    if (!out) throw std::runtime_error("cannot write the port file \"" + path + "\"");
  }
  std::filesystem::rename(temporary, target);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Options options;
  std::unique_ptr<RequestLog> log;
  try {
    options = ParseOptions(args);
    if (!options.recordFile.empty()) {
      log = std::make_unique<RequestLog>(options.recordFile);
      options.config.onRequest = [&log](const support_server::ReceivedRequest& request) {
        log->Write(request);
      };
    }
  } catch (const UsageProblem& problem) {
    std::cerr << "tendrion-testserver: " << problem.what() << "\n" << kUsage;
    return 2;
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  if (options.stdinEof) {
    // Detached: a read of standard input cannot be interrupted portably, and the process ends
    // with it blocked when a signal stops the server.
    std::thread([] {
      while (std::fgetc(stdin) != EOF) {
      }
      inputEnded = true;
    }).detach();
  }

  try {
    std::string host = options.config.host;
    support_server::TestSupportServer server(std::move(options.config));
    if (!options.portFile.empty()) WritePortFile(options.portFile, server.Port());
    std::cout << "listening on " << (host == "::1" ? "[::1]" : host) << ":" << server.Port()
              << std::endl;
    while (stopSignal == 0 && !inputEnded) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.Stop();
  } catch (const datasnap::UsageError& error) {
    // A host that is not loopback or a key the cipher refuses: the options were wrong.
    std::cerr << "tendrion-testserver: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "tendrion-testserver: " << error.what() << "\n";
    return 1;
  }
  std::cout.flush();
  // The standard-input reader may still be blocked; end without waiting for it.
  std::fflush(nullptr);
  std::_Exit(0);
}
