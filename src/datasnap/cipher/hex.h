// The lower-case hex the cipher filters put on the wire. The peer's decoder refuses upper-case
// digits, so we write only lower case and, to catch a peer that differs, read only lower case.
#pragma once

#include "datasnap/bytes.h"

namespace datasnap::cipher {

[[nodiscard]] Bytes HexEncode(ByteView bytes);
// Throws ProtocolError unless the input has an even length and only the digits 0-9 and a-f.
[[nodiscard]] Bytes HexDecode(ByteView hex);

}  // namespace datasnap::cipher
