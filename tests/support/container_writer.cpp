/*
 * Builds encrypted container bytes in memory for tests, along with a fixed key and its hex text
 * form. The header is assembled field by field in little-endian order, followed by the enciphered
 * payload and the trailer exactly as given.
 */
#include "support/container_writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vora::test {

std::string aes256CtrSequential(std::string_view data, const ContainerKey& key,
                                const ContainerNonce& nonce) {
  // The smart pointer frees the context on the throwing paths too.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(),
                                 nonce.data()) != 1) {
    throw std::runtime_error("AES-256-CTR init failed");
  }
  std::string out(data.size(), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    // EVP takes an int length, so large input goes in pieces of at most 1 GiB. The context carries
    // the counter from one piece to the next, giving the same bytes as a single pass.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &len,
                          reinterpret_cast<const unsigned char*>(data.data() + done),
                          chunk) != 1 ||
        len != chunk) {
      throw std::runtime_error("AES-256-CTR update failed");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string makeContainer(std::string_view plain, const ContainerKey& key,
                          const ContainerOptions& o) {
  // The length field has 16 bits; a longer name would be cut to a wrong length.
  if (o.name.size() > 0xFFFF) throw std::invalid_argument("container name too long");
  std::string out = std::string("VORAM1", 6) + std::string(2, '\0');
  // Low byte first: 0x01020304 is stored as 04 03 02 01. With the name length and nonce, the
  // payload starts at offset 30 plus the name's size.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(o.kid >> (8 * i)));
  out.push_back(static_cast<char>(o.name.size() & 0xFF));
  out.push_back(static_cast<char>(o.name.size() >> 8));
  out += o.name;
  out.append(reinterpret_cast<const char*>(o.nonce.data()), o.nonce.size());
  out += aes256CtrSequential(plain, key, o.nonce);
  out += o.trailer;
  return out;
}

ContainerKey testKey() {
  ContainerKey k{};
  // The cast keeps the low eight bits: index 1 gives 0x18, and index 15 gives 0x106, stored as
  // 0x06.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x11 * i + 0x07);
  return k;
}

std::string keyLine(const ContainerKey& key) {
  static const char digits[] = "0123456789abcdef";
  std::string line;
  for (std::uint8_t b : key) {
    // High nibble first, so 0x18 becomes "18".
    line.push_back(digits[b >> 4]);
    line.push_back(digits[b & 15]);
  }
  line.push_back('\n');
  return line;
}

}  // namespace vora::test
