// The parts of the socket that do not depend on the platform's socket API.
#include "socket.h"

namespace datasnap {

Socket::~Socket() {
  Close();
}

Socket::Socket(Socket&& other) noexcept {
  Swap(other);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    Swap(other);
  }
  return *this;
}

std::string Socket::Peer() const {
  switch (peerRole_) {
    case Role::kClient:
      return "The client at " + peer_;
    case Role::kListener:
      return "The listener on " + peer_;
    case Role::kServer:
      break;
  }
  return "The server at " + peer_;
}

}  // namespace datasnap
