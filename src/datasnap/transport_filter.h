// Transport filters and their process-wide registry. A filter turns the clear bytes of one frame
// into the bytes that travel (ProcessInput) and back (ProcessOutput).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"

namespace datasnap {

class TransportFilter {
 public:
  virtual ~TransportFilter() = default;
  virtual const std::string& Id() const = 0;
  // Filters clear data for sending.
  [[nodiscard]] virtual Bytes ProcessInput(ByteView clear) = 0;
  // Restores clear data from received bytes; throws ProtocolError on bytes it cannot take.
  [[nodiscard]] virtual Bytes ProcessOutput(ByteView filtered) = 0;
  // Name/value pairs sent in the handshake (none for the cipher filters).
  virtual std::vector<std::pair<std::string, std::string>> Parameters() const { return {}; }
  // A parameter received from the peer; false aborts the handshake.
  virtual bool SetConfederateParameter(const std::string& name, const std::string& value);
};

class TransportFilterFactory {
 public:
  using Creator = std::function<std::unique_ptr<TransportFilter>()>;
  // Registers (or replaces) the creator for an id. Thread-safe.
  static void RegisterFilter(const std::string& id, Creator creator);
  static bool IsRegistered(const std::string& id);
  // Throws UsageError "Transport filter '<id>' is not registered" for an unknown id.
  [[nodiscard]] static std::unique_ptr<TransportFilter> CreateFilter(const std::string& id);
};

}  // namespace datasnap
