/*
 * Checks the block ciphers, the CTSx chaining, hex coding and the cipher transport filters against
 * known answers. LoadVectors parses cipher-vectors.txt into Vector records: each record copies the
 * settings of its section and adds one output/input pair, and kVectorSections maps section names
 * to algorithms. The block-cipher tests go through CreateBlockCipher, and also call libgcrypt
 * directly to show which test keys it calls weak. The CipherFilters tests run frames through
 * CreateCipherFilter and through the TransportFilterFactory registry, whose filters take the key
 * last given to SetKey for their id.
 */
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "datasnap/cipher/block_cipher.h"
#include "datasnap/cipher/ctsx.h"
#include "datasnap/cipher/hex.h"
#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/transport_filter.h"

namespace datasnap::cipher {
namespace {

// Hex and Unhex convert between bytes and the lower-case hex used for expected answers; Unhex
// throws ProtocolError on anything else, as the Hex test shows.
std::string Hex(ByteView bytes) {
  return ToString(HexEncode(bytes));
}
Bytes Unhex(std::string_view hex) {
  return HexDecode(AsBytes(hex));
}

// Bytes 0x00 to 0xFF and round again, so frames carry every value.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // 37 is odd, so i*37 mod 256 takes every residue once in 256 steps: i=0 gives 11, i=1 gives
    // 48, i=7 gives 270 mod 256 = 14.
    bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  return bytes;
}

// ---- The known-answer vector file ----

struct Vector {
  // The section, password, filler and mode come from the header and dotted lines and are copied
  // into every vector that follows. outputHex and input come from the vector's own line, and line
  // is kept for traces.
  std::string section;  // e.g. "TCipher_Blowfish"
  std::string password;
  std::string filler;
  std::string mode;
  std::string outputHex;
  Bytes input;
  int line = 0;
};

// Undoes the file's escapes: \xNN, \n, \t, \r and \\.
Bytes Unescape(std::string_view text, int line) {
  Bytes out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text is kept as a literal byte.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(static_cast<std::uint8_t>(text[i]));
      continue;
    }
    const char kind = text[++i];
    // \x needs both digits before the end; "\x41" pushes 0x41. A shorter tail falls through to the
    // unknown-escape failure.
    if (kind == 'x' && i + 2 < text.size()) {
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's ++i then moves past the second one.
      i += 2;
    } else if (kind == 'n') {
      out.push_back('\n');
    } else if (kind == 't') {
      out.push_back('\t');
    } else if (kind == 'r') {
      out.push_back('\r');
    } else if (kind == '\\') {
      out.push_back('\\');
    } else {
      ADD_FAILURE() << "line " << line << ": unknown escape \\" << kind;
    }
  }
  return out;
}

std::vector<Vector> LoadVectors() {
  const std::string path = std::string(TENDRION_TESTDATA_DIR) + "/cipher-vectors.txt";
  std::ifstream in(path, std::ios::binary);
  // A missing file fails the test but still yields an empty list, so the per-section count checks
  // report as well.
  if (!in) ADD_FAILURE() << "cannot open " << path;
  std::vector<Vector> vectors;
  Vector current;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Strips a CR so that files with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto valueOf = [&](std::string_view name) { return line.substr(name.size()); };
    // A section header resets every setting, so nothing carries from one section into the next.
    if (line[0] == '[' && line.back() == ']') {
      current = Vector{};
      current.section = line.substr(1, line.size() - 2);
    } else if (line.rfind(".Password=", 0) == 0) {
      // Only the password is unescaped; the filler and mode are taken verbatim.
      current.password = ToString(Unescape(valueOf(".Password="), number));
    } else if (line.rfind(".IFiller=", 0) == 0) {
      current.filler = valueOf(".IFiller=");
    } else if (line.rfind(".Mode=", 0) == 0) {
      current.mode = valueOf(".Mode=");
    } else if (line[0] == '<' && line.back() == '>' && line.find(">=<") != std::string::npos) {
      const std::size_t split = line.find(">=<");
      Vector vector = current;
      vector.outputHex = line.substr(1, split - 1);
      vector.input =
          Unescape(std::string_view(line).substr(split + 3, line.size() - split - 4), number);
      vector.line = number;
      vectors.push_back(vector);
    } else {
      ADD_FAILURE() << path << " line " << number << " not understood: " << line;
    }
  }
  return vectors;
}

// Only these sections are checked by the block-cipher test; TFormat_HEXL is read by the hex test,
// and any other section is skipped.
const std::map<std::string, Algorithm> kVectorSections = {
    {"TCipher_Blowfish", Algorithm::kBlowfish},
    {"TCipher_Rijndael", Algorithm::kRijndael},
    {"TCipher_3DES", Algorithm::k3DES},
    {"TCipher_3TDES", Algorithm::k3TDES},
};

// The Rijndael vectors are plain ECB; the others run the filters' chaining over a full block and
// more, and since the 3DES and 3TDES passwords are short, their zero-padded last DES key is one
// that libgcrypt calls weak.
TEST(CipherVectors, EveryBlockCipherVectorEncryptsAndDecrypts) {
  std::map<std::string, int> checked;
  for (const Vector& v : LoadVectors()) {
    auto section = kVectorSections.find(v.section);
    if (section == kVectorSections.end()) continue;
    SCOPED_TRACE(v.section + " at line " + std::to_string(v.line));
    const Algorithm algorithm = section->second;
    // The password's bytes are the key.
    auto cipher = CreateBlockCipher(algorithm, AsBytes(v.password));
    if (v.mode == "cmECBx") {
      // ECB vectors encipher each block on its own, so the input must be a whole number of blocks.
      ASSERT_EQ(v.input.size() % cipher->BlockSize(), 0u);
      Bytes data = v.input;
      for (std::size_t i = 0; i < data.size(); i += cipher->BlockSize()) {
        cipher->EncryptBlock(data.data() + i);
      }
      EXPECT_EQ(Hex(data), v.outputHex);
      for (std::size_t i = 0; i < data.size(); i += cipher->BlockSize()) {
        cipher->DecryptBlock(data.data() + i);
      }
      EXPECT_EQ(data, v.input);
    } else {
      // Any vector that is not ECB must be CTSx with the $FF filler; anything else stops the test
      // rather than being checked against another chaining.
      ASSERT_EQ(v.mode, "cmCTSx");
      ASSERT_EQ(v.filler, "$FF");
      // Ctsx takes ownership of the cipher, so cipher is not touched after this.
      Ctsx ctsx(std::move(cipher));
      EXPECT_EQ(Hex(ctsx.Encode(v.input)), v.outputHex);
      EXPECT_EQ(ctsx.Decode(Unhex(v.outputHex)), v.input);
    }
    ++checked[v.section];
  }
  // A parser that silently skipped a section would otherwise pass.
  for (const auto& [name, algorithm] : kVectorSections) {
    // operator[] yields 0 for a section that never appeared, which fails here.
    EXPECT_GT(checked[name], 0) << name;
  }
}

TEST(CipherVectors, HexVectorsEncodeAndDecode) {
  int checked = 0;
  for (const Vector& v : LoadVectors()) {
    if (v.section != "TFormat_HEXL") continue;
    SCOPED_TRACE("line " + std::to_string(v.line));
    EXPECT_EQ(Hex(v.input), v.outputHex);
    EXPECT_EQ(Unhex(v.outputHex), v.input);
    ++checked;
  }
  // At least two hex vectors must have been found, so a skipped section cannot pass silently.
  EXPECT_GE(checked, 2);
}

// ---- Block ciphers ----

// The zero-padded key length picks AES-128, -192 or -256; the answers come from another AES
// implementation fed the padded keys.
TEST(BlockCipher, RijndaelPadsTheKeyToTheNextAesSize) {
  // The lengths cross each AES size: 0, 3 and 16 bytes pad to 16; 17 pads to 24; 25 and 32 pad to
  // 32. An empty key is accepted for Rijndael.
  const struct {
    std::string key;
    const char* zeroBlockEncrypted;
  } cases[] = {
      {"", "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {"abc", "91c2e34596cf3fa06dbe2548aede5a70"},
      {"0123456789abcdef", "0b9b15da4b44a0f5151dcfc4c01f35d5"},
      {"0123456789abcdefg", "f41d1b5aa244100d6fcbd57d6664047b"},
      {"0123456789abcdefghijklmno", "61f6590f59083602ef7443bc29b66ddb"},
      {"0123456789abcdefghijklmnopqrstuv", "80a846af55bd5f18c52de02ef3be20e1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key length " + std::to_string(c.key.size()));
    auto cipher = CreateBlockCipher(Algorithm::kRijndael, AsBytes(c.key));
    ASSERT_EQ(cipher->BlockSize(), 16u);
    Bytes block(16, 0);
    cipher->EncryptBlock(block.data());
    EXPECT_EQ(Hex(block), c.zeroBlockEncrypted);
  }
}

// The server side takes these keys; libgcrypt refuses them unless told otherwise.
constexpr std::string_view kWeakBlowfishKey = "weak key 35731";  // an S-box repeats an entry
// Eight 0x01 bytes.
const Bytes kWeakDesKey(8, 0x01);

TEST(BlockCipher, LibgcryptCallsTheTestKeysWeak) {
  (void)CreateBlockCipher(Algorithm::kBlowfish, AsBytes("x"));  // initialises libgcrypt
  const struct {
    int algo;
    ByteView key;
  } cases[] = {{GCRY_CIPHER_BLOWFISH, AsBytes(kWeakBlowfishKey)}, {GCRY_CIPHER_DES, kWeakDesKey}};
  for (const auto& c : cases) {
    gcry_cipher_hd_t handle = nullptr;
    // Each handle is opened in ECB mode and closed after its setkey result is checked for
    // GPG_ERR_WEAK_KEY.
    ASSERT_EQ(gcry_cipher_open(&handle, c.algo, GCRY_CIPHER_MODE_ECB, 0), 0u);
    EXPECT_EQ(gcry_err_code(gcry_cipher_setkey(handle, c.key.data(), c.key.size())),
              GPG_ERR_WEAK_KEY);
    gcry_cipher_close(handle);
  }
}

TEST(BlockCipher, WeakDesKeysWork) {
  // Three equal keys make EDE plain DES; this is the textbook answer for the weak key.
  Bytes key;
  // The 8-byte weak key three times gives the 24-byte 3DES key.
  for (int i = 0; i < 3; ++i) {
    key.insert(key.end(), kWeakDesKey.begin(), kWeakDesKey.end());
  }
  auto cipher = CreateBlockCipher(Algorithm::k3DES, key);
  Bytes block(8, 0);
  cipher->EncryptBlock(block.data());
  EXPECT_EQ(Hex(block), "8ca64de9c1b123a7");
  cipher->DecryptBlock(block.data());
  // Decrypting returns the zero block, so the weak key works both ways.
  EXPECT_EQ(block, Bytes(8, 0));
}

TEST(BlockCipher, RefusesKeysTheCipherCannotTake) {
  const struct {
    Algorithm algorithm;
    std::size_t maxKey;
  } cases[] = {{Algorithm::kBlowfish, 56},
               {Algorithm::kRijndael, 32},
               {Algorithm::k3DES, 24},
               {Algorithm::k3TDES, 24}};
  for (const auto& c : cases) {
    const std::string name = AlgorithmName(c.algorithm);
    SCOPED_TRACE(name);
    EXPECT_EQ(MaxKeySize(c.algorithm), c.maxKey);
    // maxKey-7 dots plus the 7 bytes of "Sesame!" is exactly maxKey: 49+7 = 56 for Blowfish. One
    // more "!" makes 57, which must be refused with a message naming 56.
    const std::string longest = std::string(c.maxKey - 7, '.') + "Sesame!";
    EXPECT_NO_THROW((void)CreateBlockCipher(c.algorithm, AsBytes(longest)));
    // Only UsageError is caught; a different exception escapes and fails the test.
    try {
      (void)CreateBlockCipher(c.algorithm, AsBytes(longest + "!"));
      ADD_FAILURE() << "an over-long key was taken";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), "The key of the " + name + " cipher is longer than the " +
                                           std::to_string(c.maxKey) + " bytes it can take");
    }
  }
  // Blowfish refuses an empty key with its own message, yet takes a single byte.
  try {
    (void)CreateBlockCipher(Algorithm::kBlowfish, {});
    ADD_FAILURE() << "an empty Blowfish key was taken";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "The key of the Blowfish cipher is empty");
  }
  EXPECT_NO_THROW((void)CreateBlockCipher(Algorithm::kBlowfish, AsBytes("k")));
}

// ---- Hex ----

TEST(Hex, DecodeRefusesAnythingButLowerCaseDigitPairs) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"abc", "Invalid hex data: odd length 3"},
      {"0", "Invalid hex data: odd length 1"},
      {"00AB", "Invalid hex data: byte 0x41 at offset 2 is not one of the digits 0-9, a-f"},
      {"0g", "Invalid hex data: byte 0x67 at offset 1 is not one of the digits 0-9, a-f"},
      {" 0", "Invalid hex data: byte 0x20 at offset 0 is not one of the digits 0-9, a-f"},
      {std::string("0\0", 2),
       "Invalid hex data: byte 0x00 at offset 1 is not one of the digits 0-9, a-f"},
      {"ab\xff"
       "0",
       "Invalid hex data: byte 0xff at offset 2 is not one of the digits 0-9, a-f"},
  };
  // Each message gives the offending byte in hex and its offset: in "00AB", offset 2 holds 'A',
  // byte 0x41. Odd lengths are reported by length before any byte is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)HexDecode(AsBytes(c.input));
      ADD_FAILURE() << "no exception";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A valid lower-case string decodes to its bytes.
  EXPECT_EQ(Unhex("00ff7a"), Bytes({0x00, 0xff, 0x7a}));
}

}  // namespace
}  // namespace datasnap::cipher

namespace datasnap::CipherFilters {
namespace {

using cipher::HexEncode;

// Whole frames: the clear text and the payload on the wire. All but "A" end in a partial block,
// and the partial blocks tell apart the possible ways of feeding the tail back.
TEST(CipherFilters, FramesMatchThePeer) {
  // The payload is lower-case hex, two characters per clear byte: the 11 bytes of "Hello World"
  // give 22 characters.
  const struct {
    const char* id;
    std::string key;
    std::string clear;
    std::string payload;
  } cases[] = {
      {kBlowfish, "mypassword", "Hello World", "2cd0a019ed4c516c68b4b4"},
      {kBlowfish, "mypassword", "A", "6b"},
      {kBlowfish, "0123456789abcdefghijklmnopqrs", "Hello World", "911d98087d43e3197a8b20"},
      {kBlowfish, "secret", R"({"method":"connect"})", "7ee0fa98daca0aaa2576355af3fcdf7070568db0"},
      // A key libgcrypt calls weak; the payload comes from a Blowfish that does not check.
      {kBlowfish, "weak key 35731", "Hello World", "ad4292e520f46ffecc861b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " key " + c.key);
    auto filter = CreateCipherFilter(c.id, c.key);
    EXPECT_EQ(filter->Id(), c.id);
    EXPECT_EQ(ToString(filter->ProcessInput(AsBytes(c.clear))), c.payload);
    // Every frame starts again from the IV, whatever went before.
    EXPECT_EQ(ToString(filter->ProcessInput(AsBytes(c.clear))), c.payload);
    EXPECT_EQ(ToString(filter->ProcessOutput(AsBytes(c.payload))), c.clear);
    EXPECT_EQ(ToString(filter->ProcessOutput(AsBytes(c.payload))), c.clear);
  }
}

// Lengths around one, two and three blocks of every cipher, sent by one filter and read by
// another with the same key, as on the two ends of a connection.
TEST(CipherFilters, EveryFilterRoundTripsFramesOfAnyLength) {
  // The lengths include 0 and the values either side of multiples of the 8- and 16-byte block
  // sizes.
  const std::size_t lengths[] = {0,  1,  2,  7,  8,  9,  15, 16, 17, 23, 24, 25,
                                 31, 32, 33, 47, 48, 49, 63, 64, 65, 72, 73, 1000};
  for (const char* id : {kBlowfish, kRijndael, k3TDES, k3DES}) {
    auto sender = CreateCipherFilter(id, "pass phrase");
    auto receiver = CreateCipherFilter(id, "pass phrase");
    // The stranger's key differs from the others only in its last byte.
    auto stranger = CreateCipherFilter(id, "pass phrasf");
    for (std::size_t length : lengths) {
      SCOPED_TRACE(std::string(id) + ", " + std::to_string(length) + " bytes");
      const Bytes clear = cipher::Pattern(length);
      const Bytes payload = sender->ProcessInput(clear);
      // Hex coding doubles the length, so the cipher itself adds no padding.
      ASSERT_EQ(payload.size(), 2 * length);
      EXPECT_EQ(receiver->ProcessOutput(payload), clear);
      // Frames of 4 bytes or more must neither equal the plain hex of the clear text nor decode
      // correctly under the other key.
      if (length >= 4) {
        EXPECT_NE(payload, HexEncode(clear));
        EXPECT_NE(stranger->ProcessOutput(payload), clear);
      }
    }
  }
}

TEST(CipherFilters, RefusesPayloadsThatAreNotLowerCaseHex) {
  auto filter = CreateCipherFilter(kRijndael, "k");
  // The filter's message wraps HexDecode's message with its own id. In "7E65", offset 1 holds 'E',
  // byte 0x45.
  try {
    (void)filter->ProcessOutput(AsBytes("7E65"));
    FAIL() << "no exception";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(),
                 "Transport filter 'Rijndael' received a frame it cannot read. Invalid hex data: "
                 "byte 0x45 at offset 1 is not one of the digits 0-9, a-f");
  }
  // An odd-length payload is refused too.
  EXPECT_THROW((void)filter->ProcessOutput(AsBytes("7e6")), ProtocolError);
}

TEST(CipherFilters, KeyErrorsNeverShowTheKey) {
  // The key is 58 bytes, longer than any cipher's limit (56, 32 or 24), so every id must refuse
  // it.
  const std::string secret = "correct horse battery staple, correct horse battery staple";
  for (const char* id : {kBlowfish, kRijndael, k3TDES, k3DES}) {
    try {
      (void)CreateCipherFilter(id, secret);
      ADD_FAILURE() << id << " took a " << secret.size() << "-byte key";
    } catch (const UsageError& e) {
      // The message names the filter but holds no part of the key.
      EXPECT_NE(std::string(e.what()).find(id), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("horse"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW((void)CreateCipherFilter(kBlowfish, ""), UsageError);
}

TEST(CipherFilters, RegistryCreatesFiltersWithTheirIdsCurrentKey) {
  RegisterCipherFilters();
  RegisterCipherFilters();  // a second call changes nothing
  const Bytes clear = cipher::Pattern(29);
  // Builds the expected payload from a filter made directly with the key. Every frame starts from
  // the IV, so a fresh filter gives the same payload for the same clear text.
  auto payloadWith = [&](const char* id, const std::string& key) {
    return CreateCipherFilter(id, key)->ProcessInput(clear);
  };

  const std::map<std::string, std::string> keys = {
      {kBlowfish, "fish key"}, {kRijndael, "aes key"}, {k3TDES, "tdes key"}, {k3DES, "des key"}};
  for (const auto& [id, key] : keys) {
    SetKey(id, key);
  }
  for (const auto& [id, key] : keys) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(TransportFilterFactory::IsRegistered(id));
    EXPECT_EQ(GetKey(id), key);
    // The factory builds each filter with the key last set for its id.
    auto filter = TransportFilterFactory::CreateFilter(id);
    EXPECT_EQ(filter->Id(), id);
    EXPECT_EQ(filter->ProcessInput(clear), payloadWith(id.c_str(), key));
  }

  // A new key reaches filters created afterwards; a filter already made keeps the key it had.
  auto before = TransportFilterFactory::CreateFilter(kBlowfish);
  SetKey(kBlowfish, "new fish key");
  auto after = TransportFilterFactory::CreateFilter(kBlowfish);
  EXPECT_EQ(after->ProcessInput(clear), payloadWith(kBlowfish, "new fish key"));
  EXPECT_EQ(before->ProcessInput(clear), payloadWith(kBlowfish, "fish key"));
  // Changing Blowfish's key leaves the other ids' keys as they were.
  EXPECT_EQ(GetKey(kRijndael), "aes key");

  // Once the key is set to empty, creating through the registry fails, as CreateCipherFilter does
  // with "".
  SetKey(kBlowfish, "");
  EXPECT_THROW((void)TransportFilterFactory::CreateFilter(kBlowfish), UsageError);
}

TEST(CipherFilters, RefusesUnknownIds) {
  // Ids are case-sensitive ("blowfish" is refused), and the empty id is refused too.
  for (const char* id : {"Twofish", "blowfish", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(SetKey(id, "k"), UsageError);
    EXPECT_THROW((void)GetKey(id), UsageError);
    try {
      (void)CreateCipherFilter(id, "k");
      ADD_FAILURE() << "no exception";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), "'" + std::string(id) + "' is not a cipher transport filter");
    }
  }
}

}  // namespace
}  // namespace datasnap::CipherFilters
