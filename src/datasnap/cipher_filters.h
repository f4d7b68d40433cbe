// The cipher transport filters "Blowfish", "Rijndael", "3TDES" and "3DES": a block cipher in the
// double-CBC chaining with a CFB-8 tail, restarted for every frame, written as lower-case hex.
// Each id has its own process-wide key, read when a filter is created.
#pragma once

#include <memory>
#include <string>

#include "bytes.h"
#include "transport_filter.h"

namespace datasnap::CipherFilters {

inline constexpr const char* kBlowfish = "Blowfish";
inline constexpr const char* kRijndael = "Rijndael";
inline constexpr const char* k3TDES = "3TDES";
inline constexpr const char* k3DES = "3DES";

// Registers the four ids with TransportFilterFactory. Safe to call more than once.
void RegisterCipherFilters();

// The process-wide key of a filter id (raw 8-bit bytes). Throws UsageError for an unknown id.
void SetKey(const std::string& filterId, std::string key);
std::string GetKey(const std::string& filterId);

// A filter with an explicit key, independent of the process-wide one (the server side of tests
// uses this). Throws UsageError for an unknown id or a key the cipher cannot take.
[[nodiscard]] std::unique_ptr<TransportFilter> CreateCipherFilter(const std::string& filterId,
                                                                  const std::string& key);

}  // namespace datasnap::CipherFilters
