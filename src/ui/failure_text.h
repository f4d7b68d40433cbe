// The text a task's error box quotes for a failure: the program's own Hungarian text for the
// failures it knows (the TLS tunnel's), otherwise the failure's message.
#pragma once

#include <exception>
#include <string>

namespace tendrion {

// UTF-8.
[[nodiscard]] std::string FailureText(const std::exception& failure);

}  // namespace tendrion
