// Writes encrypted weight containers around plain bytes (normally a safetensors file):
// "VORAM1" and two zero bytes, kid (u32 LE), name length (u16 LE), name, the 16-byte nonce,
// the bytes enciphered with AES-256-CTR from the nonce (128-bit big-endian counter, through
// OpenSSL EVP in one sequential pass), then 32 trailer bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vora::test {

using ContainerKey = std::array<std::uint8_t, 32>;
using ContainerNonce = std::array<std::uint8_t, 16>;

struct ContainerOptions {
  ContainerNonce nonce{};
  std::uint32_t kid = 0;
  std::string name;        // raw bytes, need not be valid UTF-8
  // Written as given; one of other than 32 bytes shifts the plaintext length a reader sees
  // (file size - name length - 62), which makes cut or overlong containers.
  std::string trailer = std::string(32, '\0');
};

// The container's bytes.
std::string makeContainer(std::string_view plain, const ContainerKey& key,
                          const ContainerOptions& options = {});

// AES-256-CTR of `data` from counter block `nonce` (enciphering and deciphering are the same).
std::string aes256CtrSequential(std::string_view data, const ContainerKey& key,
                                const ContainerNonce& nonce);

// A fixed key for tests (bytes 0x00, 0x11, ... varied), and its key line: 64 lower-case hex
// digits and "\n".
ContainerKey testKey();
std::string keyLine(const ContainerKey& key);

}  // namespace vora::test
