// One server operation's use of the connection: open at the start, closed at the end on every
// path, before the operation's objects are freed.
#pragma once

#include "datasnap/sql_connection.h"

namespace tendrion {

// Opens the connection. Declare the operation's objects (empty) before it and create them after
// it: however the operation ends, the connection is closed first, then they are freed, newest
// first.
class ServerOperation {
 public:
  explicit ServerOperation(datasnap::TSQLConnection& connection) : connection_(connection) {
    connection_.Open();
  }
  ~ServerOperation() { connection_.Close(); }
  ServerOperation(const ServerOperation&) = delete;
  ServerOperation& operator=(const ServerOperation&) = delete;

 private:
  datasnap::TSQLConnection& connection_;
};

}  // namespace tendrion
