/*
 * Checks the container reader by opening small files written into a temporary folder and comparing
 * each decrypted range with an answer obtained another way. Expected bytes come from published
 * vectors, from the openssl program, from single AES blocks computed on counters worked out by
 * hand, or from the container writer. Each test first writes a file, then calls open, which parses
 * the header, and then read, which takes the key and a plaintext range. The remaining tests fix
 * which files open declines quietly, which it rejects with an exception, and what a read reports
 * when its range, its key or the file is bad.
 */
#include "worker/vora_box.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/container_writer.h"
#include "support/temp_folder.h"

namespace vora {
namespace {

using test::ContainerKey;
using test::ContainerNonce;
using test::ContainerOptions;
using test::makeContainer;
using test::TempFolder;
using test::testKey;
using test::writeFile;

// Gives toHex the unsigned bytes it wants from nonces that the tests keep as strings.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Takes two digits at a time, so "f0f1" becomes the bytes F0 and F1; an unpaired last digit is
// dropped. The result may hold zero bytes, so its size counts, not a terminator.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Each byte is unsigned, so both the shift and the mask give an index from 0 to 15; 0xA5 becomes
// "a5". With signed bytes the shift could produce a negative index.
std::string toHex(std::span<const std::uint8_t> bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

// Keeps the low eight bits of each generator output. The sequence of mt19937 is fixed by the C++
// standard, so a given seed yields the same bytes on every run.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The header of a container as the format defines it, written here by hand so that the
// fixtures below do not depend on the container writer.
std::string header(std::string_view name, const std::string& nonce, std::uint32_t kid = 0) {
  // The explicit length keeps the two zero bytes of the magic; without it the string would end
  // after "VORAM1".
  std::string h = std::string("VORAM1\0\0", 8);
  // The key id goes in low byte first: 0xA1B2C3D4 is written as D4 C3 B2 A1.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(kid >> (8 * i)));
  // The name length takes two bytes, low byte first, and counts bytes, not characters. The fixed
  // part is therefore 8 + 4 + 2 = 14 bytes, and with a 16-byte nonce the data starts at 30 plus
  // the name length.
  h.push_back(static_cast<char>(name.size() & 0xFF));
  h.push_back(static_cast<char>(name.size() >> 8));
  h.append(name);
  h.append(nonce);
  return h;
}

// One AES-256 block, the oracle for single keystream blocks.
std::string aesBlock(const ContainerKey& key, const std::string& block) {
  // Counter mode encrypts the counter block itself and XORs the result with the data, so plain ECB
  // on one counter gives that block of keystream without relying on any CTR code.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  // With padding off and exactly one 16-byte block fed in, the update call delivers the whole
  // result and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  unsigned char out[32];
  int len = 0;
  EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(block.data()), 16);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), 16);
}

// Works on its own copy of the first argument; the second must be at least as long, since the loop
// runs over the first one's size.
std::string xorBlocks(std::string a, const std::string& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// Returns the error's description so that a test can compare the exact text. A call that does not
// throw yields a marker that matches no expected text, and an exception of another type passes
// through and fails the test.
std::string expectBoxError(const std::function<void()>& f) {
  try {
    f();
  } catch (const VoraBoxError& e) {
    return e.description();
  }
  return "(no VoraBoxError)";
}

// Turns the bytes read into a string so they can be compared directly with substr of the expected
// plaintext.
std::string plainRead(const VoraBox& box, const ContainerKey& key, std::int64_t offset,
                      std::int64_t length) {
  auto bytes = box.read(key, offset, length);
  return {bytes.begin(), bytes.end()};
}

// Decrypts the four published blocks whole, then over part ranges, and finally runs the container
// writer in the opposite direction, because later tests trust its output as a fixture.
TEST(VoraBox, DecryptsTheStandardCounterModeVectors) {
  // NIST SP 800-38A F.5.6 CTR-AES256.Decrypt.
  std::string keyBytes = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  ContainerKey key;
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  std::string nonce = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::string plain = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::string cipher = fromHex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  TempFolder dir;
  // The file is a 34-byte header, 64 bytes of ciphertext and a 32-byte tail. The tail is not
  // plaintext, so the length must come out as 64, and neither open nor read objects to its
  // arbitrary filler.
  writeFile(dir / "w", header("nist", nonce) + cipher + std::string(32, '\x5A'));
  auto box = VoraBox::open(dir / "w");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->plainLength, 64);
  EXPECT_EQ(plainRead(*box, key, 0, 64), plain);
  // Bytes 17 to 46 start one byte into the second block and stop one byte short of the end of the
  // third, so keystream must be skipped at the front and cut at the back.
  EXPECT_EQ(plainRead(*box, key, 17, 30), plain.substr(17, 30));
  EXPECT_EQ(plainRead(*box, key, 48, 16), plain.substr(48, 16));

  // The test writer must produce the same ciphertext.
  ContainerOptions o;
  std::copy(nonce.begin(), nonce.end(), o.nonce.begin());
  o.name = "nist";
  // The ciphertext starts at 34: 14 fixed bytes, the 4-byte name "nist" and the 16-byte nonce.
  EXPECT_EQ(makeContainer(plain, key, o).substr(34, 64), cipher);
}

// A container around ciphertext made by the openssl command-line tool.
struct ToolContainer {
  TempFolder dir;
  std::string plain;
  ContainerKey key = testKey();
  std::optional<VoraBox> box;

  // Encrypts seeded random bytes with the external program, then wraps the result in a handwritten
  // header and a 32-byte tail. A constructor cannot use ASSERT macros, so tests must check that
  // box holds a value before using it.
  ToolContainer(std::size_t size, const std::string& nonce, std::string_view name = "m") {
    plain = randomBytes(size, 7);
    writeFile(dir / "plain", plain);
    test::RunOptions o;
    o.args = {"enc", "-aes-256-ctr", "-nosalt", "-K", toHex(key),
              "-iv", toHex(bytesOf(nonce)), "-in", (dir / "plain").string(),
              "-out", (dir / "cipher").string()};
    auto r = test::runProgram("/usr/bin/openssl", o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string cipher = test::readFile(dir / "cipher");
    // Counter mode adds no padding; a size difference would shift every later comparison.
    EXPECT_EQ(cipher.size(), plain.size());
    writeFile(dir / "box", header(name, nonce) + cipher + std::string(32, '\0'));
    box = VoraBox::open(dir / "box");
  }
};

// The size 4099 is 256 whole blocks plus 3 bytes, so the last block is partial.
TEST(VoraBox, AnyRangeEqualsTheSequentialDecryptionOfAnIndependentTool) {
  ToolContainer c(4099, fromHex("0011223344556677" "8899aabbccddeeff"));
  ASSERT_TRUE(c.box);
  ASSERT_EQ(c.box->plainLength, 4099);
  EXPECT_EQ(plainRead(*c.box, c.key, 0, 4099), c.plain);
  // Offsets 0 to 47 cover every position within a block three times over, and the lengths sit just
  // below, on and above one and two block sizes, with 0 as the empty read.
  for (std::int64_t offset = 0; offset < 48; ++offset) {
    for (std::int64_t length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100}) {
      EXPECT_EQ(plainRead(*c.box, c.key, offset, length), c.plain.substr(offset, length))
          << offset << "+" << length;
    }
  }
  std::mt19937 gen(3);
  for (int i = 0; i < 200; ++i) {
    // The offset may equal the plaintext size, 4099. The length is then taken modulo 1 and becomes
    // 0, so the modulus never reaches zero and offset plus length never passes the end.
    std::int64_t offset = gen() % 4100;
    std::int64_t length = gen() % (4100 - offset);
    EXPECT_EQ(plainRead(*c.box, c.key, offset, length), c.plain.substr(offset, length))
        << offset << "+" << length;
  }
  EXPECT_EQ(plainRead(*c.box, c.key, 4099, 0), "");
  EXPECT_EQ(plainRead(*c.box, c.key, 4090, 9), c.plain.substr(4090));
}

// Ranges of several MiB are deciphered in parts on several threads; every part boundary must
// continue the counter exactly, whatever the alignment of the range.
TEST(VoraBox, LargeRangesSplitBetweenThreadsEqualTheSequentialDecryption) {
  const std::size_t size = (std::size_t{9} << 20) + 1234;
  // Counting up from ...fffff0, block 16 is the first to carry out of the low three bytes.
  ToolContainer c(size, fromHex("00000000000000000000000000fffff0"));  // the counter carries inside
  ASSERT_TRUE(c.box);
  EXPECT_EQ(plainRead(*c.box, c.key, 0, static_cast<std::int64_t>(size)), c.plain);
  // The ranges start at byte 7, at byte 3 of block 4097, and on a block boundary at 1 MiB; the
  // last one ends exactly at the end of the plaintext. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing megabytes.
  for (auto [offset, length] : {std::pair<std::int64_t, std::int64_t>{7, 5 << 20},
                                {16 * 4097 + 3, (3 << 20) + 77},
                                {1 << 20, (8 << 20) + 1234}}) {
    EXPECT_TRUE(plainRead(*c.box, c.key, offset, length) == c.plain.substr(offset, length))
        << offset << "+" << length;
  }

  // A cut that only a later part reaches still fails the whole read.
  std::filesystem::resize_file(c.dir / "box", static_cast<std::uintmax_t>(c.box->dataStart) + (6u << 20));
  EXPECT_EQ(expectBoxError([&] { c.box->read(c.key, 0, 8 << 20); }), "file VORAM1 bị cắt");
  // This range ends exactly at the 6 MiB cut, so it needs no missing byte and must still succeed.
  EXPECT_TRUE(plainRead(*c.box, c.key, 3, (6 << 20) - 3) == c.plain.substr(3, (6 << 20) - 3));
}

// The hand-computed counter is checked first: the keystream it gives must turn the tool's
// ciphertext back into the plaintext. Only then is the reader compared with that block, so a
// failure tells a wrong table entry from a wrong counter in the reader.
TEST(VoraBox, CounterCarriesAcrossFfBytesAndWrapsAtTheTop) {
  const struct {
    const char* what;
    std::string nonce;
    std::int64_t block;
    std::string counter;  // nonce + block, worked out by hand
  } cases[] = {
      {"carry through two FF bytes", fromHex("000000000000000000000000" "0012ffff"), 1,
       fromHex("000000000000000000000000" "00130000")},
      {"index above one byte", fromHex("000000000000000000000000" "0012ffff"), 0x101,
       fromHex("000000000000000000000000" "00130100")},
      {"carry into the upper half", fromHex("00000000000000ffffffffffffffffff"), 1,
       fromHex("00000000000001000000000000000000")},
      {"all FF wraps to zero", std::string(16, '\xFF'), 1, std::string(16, '\0')},
      {"all FF, later block", std::string(16, '\xFF'), 0x100, fromHex("000000000000000000000000000000ff")},
  };
  for (const auto& c : cases) {
    // The table's highest block index is 0x101, so 0x102 blocks are the fewest that contain it.
    ToolContainer t(16 * 0x102, c.nonce);
    ASSERT_TRUE(t.box) << c.what;
    std::string cipher = test::readFile(t.dir / "cipher");
    std::string keystream = aesBlock(t.key, c.counter);
    std::string want = xorBlocks(cipher.substr(16 * c.block, 16), keystream);
    EXPECT_EQ(want, t.plain.substr(16 * c.block, 16)) << c.what << " (tool disagrees)";
    EXPECT_EQ(plainRead(*t.box, t.key, 16 * c.block, 16), want) << c.what;
    EXPECT_EQ(plainRead(*t.box, t.key, 16 * c.block + 5, 7), want.substr(5, 7)) << c.what;
  }
}

// The name's lone FF byte is not valid UTF-8 and comes back as the replacement character EF BF BD.
// The data start must still use the stored length of 8 bytes, not the 10 bytes of the repaired
// name.
TEST(VoraBox, HeaderFieldsAreParsed) {
  TempFolder dir;
  ContainerOptions o;
  o.kid = 0xA1B2C3D4;
  o.name = "mdx \xFF v2";
  o.nonce[15] = 9;
  writeFile(dir / "w", makeContainer("0123456789", testKey(), o));
  auto box = VoraBox::open(dir / "w");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->kid, 0xA1B2C3D4u);
  EXPECT_EQ(box->name, "mdx \xEF\xBF\xBD v2");
  EXPECT_EQ(box->nonce, o.nonce);
  EXPECT_EQ(box->dataStart, 30 + 8);
  EXPECT_EQ(box->plainLength, 10);
  EXPECT_EQ(box->url, dir / "w");
  EXPECT_EQ(plainRead(*box, testKey(), 0, 10), "0123456789");
}

// These paths give an empty result, not an exception, so a caller can go on to treat the file as
// something else. That includes a folder and a path that does not exist.
TEST(VoraBox, FilesThatAreNotContainers) {
  TempFolder dir;
  std::string safetensors = std::string("\x0E\0\0\0\0\0\0\0", 8) + "{\"__metadata__\":{}}";
  writeFile(dir / "plain.safetensors", safetensors);
  // Thirteen bytes carry the right magic but stop one byte short of the 14 fixed header bytes.
  writeFile(dir / "short", std::string("VORAM1\0\0\1\0\0\0\0", 13));
  writeFile(dir / "other magic", std::string("VORAM2\0\0", 8) + std::string(80, '\0'));
  writeFile(dir / "no zero bytes", std::string("VORAM1  ", 8) + std::string(80, '\0'));
  writeFile(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"plain.safetensors", "short", "other magic", "no zero bytes", "empty",
                           "folder", "missing"}) {
    EXPECT_FALSE(VoraBox::open(dir / name)) << name;
  }
}

TEST(VoraBox, BrokenContainersAndBadReadsGiveTheirTexts) {
  TempFolder dir;
  const std::string nonce(16, '\x01');
  // The header promises a 10-byte name and a nonce, 40 bytes in all, but the file has 29. Here the
  // fixed fields are complete, so open throws rather than reporting that this is no container.
  writeFile(dir / "cut header", header("0123456789", "").append(5, 'x'));
  // After a complete header at least 32 bytes must follow; this file has 10. The next one has
  // exactly 32 and is a valid container with an empty plaintext.
  writeFile(dir / "too short", header("", nonce) + std::string(10, '\0'));
  writeFile(dir / "empty plaintext", header("ab", nonce) + std::string(32, '\0'));
  EXPECT_EQ(expectBoxError([&] { VoraBox::open(dir / "cut header"); }), "đầu file VORAM1 bị cắt");
  EXPECT_EQ(expectBoxError([&] { VoraBox::open(dir / "too short"); }), "file VORAM1 quá ngắn");

  auto empty = VoraBox::open(dir / "empty plaintext");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->plainLength, 0);
  EXPECT_TRUE(empty->read(testKey(), 0, 0).empty());

  TempFolder dir2;
  writeFile(dir2 / "w", makeContainer(randomBytes(100, 1), testKey()));
  auto box = VoraBox::open(dir2 / "w");
  ASSERT_TRUE(box);
  // Besides plain overruns, the table has negative values, empty reads that start past the end,
  // and sums such as 1 + LLONG_MAX that do not fit in 64 bits. A bounds test that simply added
  // offset and length would overflow on those.
  const struct { const VoraBox* box; std::int64_t offset, length; } outside[] = {
      {&*empty, 0, 1}, {&*empty, 1, 0},
      {&*box, -1, 1}, {&*box, 0, -1}, {&*box, 0, 101}, {&*box, 100, 1}, {&*box, 101, 0},
      {&*box, 1, LLONG_MAX}, {&*box, LLONG_MAX, 1}, {&*box, LLONG_MAX, LLONG_MAX},
  };
  for (const auto& c : outside) {
    EXPECT_EQ(expectBoxError([&] { c.box->read(testKey(), c.offset, c.length); }), "đọc ngoài bản rõ")
        << c.offset << "+" << c.length;
  }
  // The read accepts keys held in containers of any size, so a 31-byte key is only refused at run
  // time, after the range has been found valid.
  std::vector<std::uint8_t> shortKey(31, 1);
  EXPECT_EQ(expectBoxError([&] { box->read(shortKey, 0, 10); }), "CommonCrypto CTR lỗi -1");
}

TEST(VoraBox, ContainerCutAfterOpeningFailsWhenAReadReachesTheMissingPart) {
  TempFolder dir;
  std::string plain = randomBytes(200, 2);
  writeFile(dir / "w", makeContainer(plain, testKey()));
  auto box = VoraBox::open(dir / "w");
  ASSERT_TRUE(box);
  // The box keeps the plaintext length of 200 it found on opening, so the following ranges pass
  // the bounds check and the failure comes from the file. Of the data 50 bytes remain: 10 + 40
  // just fits, 10 + 41 does not.
  std::filesystem::resize_file(dir / "w", static_cast<std::uintmax_t>(box->dataStart + 50));
  EXPECT_EQ(plainRead(*box, testKey(), 10, 40), plain.substr(10, 40));
  EXPECT_EQ(expectBoxError([&] { box->read(testKey(), 10, 41); }), "file VORAM1 bị cắt");
  EXPECT_EQ(expectBoxError([&] { box->read(testKey(), 60, 20); }), "file VORAM1 bị cắt");

  std::filesystem::remove(dir / "w");
  // The read goes back to the path, so once the file is removed it fails with a system error
  // instead of VoraBoxError.
  EXPECT_THROW(box->read(testKey(), 0, 1), std::system_error);
}

// A key that differs in a single bit causes no error: the read returns the full length with
// different bytes. Callers have to notice a wrong key from the content.
TEST(VoraBox, WrongKeyDecryptsToGarbage) {
  TempFolder dir;
  std::string plain = randomBytes(64, 4);
  writeFile(dir / "w", makeContainer(plain, testKey()));
  auto box = VoraBox::open(dir / "w");
  ASSERT_TRUE(box);
  ContainerKey other = testKey();
  other[31] ^= 1;
  std::string got = plainRead(*box, other, 0, 64);
  EXPECT_EQ(got.size(), 64u);
  EXPECT_NE(got, plain);
}

}  // namespace
}  // namespace vora
