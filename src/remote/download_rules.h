// Which redirects the module's download follows: to the same host only, and never from HTTPS
// to plain HTTP. Portable, so the rules are tested natively.
#pragma once

#include <optional>
#include <string>

namespace tendrion::remote {

// The absolute address a redirect's Location names, relative to the address that answered;
// nullopt when it is neither absolute (http/https, any letter case) nor rooted ("/path").
[[nodiscard]] std::optional<std::string> ResolveRedirect(const std::string& from,
                                                         const std::string& location);

// True when the download may follow a redirect from one absolute address to the other.
[[nodiscard]] bool IsAllowedRedirect(const std::string& from, const std::string& to);

}  // namespace tendrion::remote
