// The server link's failures in the user's language, for the task's error box.
#pragma once

#include <string>

namespace tendrion {

// Rethrows the failure being handled as a std::runtime_error with the program's own text (UTF-8):
// each refusal of the TLS tunnel with a text of its own (which check failed, the host and port,
// the certificate's SHA-256 for an administrator to pin); any other failure of the link as the
// program's sentence naming server, then the library's detail (which carries the system's own
// text) on a line of its own. The server's refusal of a request keeps its fixed text; anything
// that is not a failure of the link (a cancel, say) passes unchanged. Only inside a handler.
[[noreturn]] void RethrowServerFailure(const std::string& server);

}  // namespace tendrion
