// Failures of the DataSnap client layer. Every failure is an exception whose what() is a
// complete, user-readable message in UTF-8.
#pragma once

#include <stdexcept>
#include <string>

namespace datasnap {

class DataSnapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The network or the operating system failed: refused, reset, closed, timed out.
class ConnectionError : public DataSnapError {
 public:
  using DataSnapError::DataSnapError;
};

// A deadline passed: the peer did not answer, or not completely, in the time allowed.
class TimeoutError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// The peer sent something that is not the protocol: garbage, a wrong key, hostile lengths.
class ProtocolError : public DataSnapError {
 public:
  using DataSnapError::DataSnapError;
};

// Bytes that arrived but do not read as the protocol at all (a frame that does not decrypt, a
// message that does not parse): what a peer keyed differently produces.
class UnreadableError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The server answered with an error object; the message is the server's own.
class ServerError : public DataSnapError {
 public:
  ServerError(std::string name, int code, const std::string& message)
      : DataSnapError(message), name_(std::move(name)), code_(code) {}
  const std::string& Name() const { return name_; }
  int Code() const { return code_; }

 private:
  std::string name_;
  int code_;
};

// Misuse of the client API, such as a proxy on a closed connection.
class UsageError : public DataSnapError {
 public:
  using DataSnapError::DataSnapError;
};

}  // namespace datasnap
