/*
 * Keeps one process-wide map from filter id to creator, guarded by a mutex, and creates filters by
 * id from it.
 */
#include "transport_filter.h"

#include <map>
#include <mutex>

#include "errors.h"

namespace datasnap {

// By default every parameter from the peer is accepted and ignored.
bool TransportFilter::SetConfederateParameter(const std::string&, const std::string&) {
  return true;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, TransportFilterFactory::Creator> creators;
};

Registry& TheRegistry() {
  // A function-local static, so the registry is built on first use from any thread.
  static Registry registry;
  return registry;
}

}  // namespace

void TransportFilterFactory::RegisterFilter(const std::string& id, Creator creator) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.creators[id] = std::move(creator);
}

bool TransportFilterFactory::IsRegistered(const std::string& id) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.creators.count(id) != 0;
}

std::unique_ptr<TransportFilter> TransportFilterFactory::CreateFilter(const std::string& id) {
  Creator creator;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.creators.find(id);
    if (it == r.creators.end()) {
      throw UsageError("Transport filter '" + id + "' is not registered");
    }
    // The creator is copied out so that it runs after the lock is released and may itself use the
    // registry.
    creator = it->second;
  }
  return creator();
}

}  // namespace datasnap
