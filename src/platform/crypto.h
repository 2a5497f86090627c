// AES-256 in counter mode over OpenSSL's EVP interface.
//
// The counter is the standard one of counter mode: the counter block of input bytes 16 i to
// 16 i + 15 is the initial block plus i, as one 128-bit big-endian number modulo 2^128.
// Functions keep no state between calls and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace vora {

// A cipher context that could not be set up, or an update that failed. `status` is the
// failing EVP call's return value (-1 when no context could be allocated or the key is not
// 32 bytes).
class AesCtrError : public std::runtime_error {
 public:
  enum class Stage { setup, update };
  AesCtrError(Stage stage, int status)
      : std::runtime_error(stage == Stage::setup ? "AES-256-CTR setup failed"
                                                 : "AES-256-CTR update failed"),
        stage(stage),
        status(status) {}

  Stage stage;
  int status;
};

// An AES-256-CTR keystream positioned at a counter block; apply() XORs the next bytes of the
// keystream into a buffer (deciphering and enciphering are the same operation). Owns one EVP
// context; movable, not copyable; one thread at a time.
class AesCtrStream {
 public:
  // `key` must be 32 bytes. Throws AesCtrError (setup).
  AesCtrStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> counterBlock);
  AesCtrStream(AesCtrStream&& other) noexcept;
  AesCtrStream& operator=(AesCtrStream&& other) noexcept;
  AesCtrStream(const AesCtrStream&) = delete;
  AesCtrStream& operator=(const AesCtrStream&) = delete;
  ~AesCtrStream();

  // Transforms `input` into `output` (same size; the same memory is allowed) and advances the
  // keystream by input.size() bytes. Returns the bytes produced. Throws AesCtrError (update).
  std::size_t apply(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

 private:
  void* ctx_;
};

// Overwrites `bytes` with zeros in a way the compiler cannot drop (key material).
void wipe(std::span<std::uint8_t> bytes);

}  // namespace vora
