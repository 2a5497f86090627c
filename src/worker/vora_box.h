// VoraBox: an encrypted weight container, parsed, with random-access decryption.
//
// File layout (integers little-endian; L = name length, P = plaintext length):
//   0        8   magic "VORAM1" and two zero bytes
//   8        4   kid (u32), kept and not used
//   12       2   L (u16)
//   14       L   name (UTF-8), kept and not used
//   14+L     16  nonce: the counter block of plaintext bytes 0 to 15
//   30+L     P   ciphertext: the wrapped file, AES-256-CTR, 128-bit big-endian counter
//   30+L+P   32  trailer, never read
// so P = file size - L - 62. There is no authentication: a wrong key yields garbage.
//
// A VoraBox is a plain immutable value and holds no open file: open() closes its handle
// before returning and each read() opens and closes its own, so reads may run on any thread,
// in any order. The key is only passed through; nothing here keeps or shows it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vora {

// Allocator whose elements start uninitialised: memory that is overwritten in full right away is
// not zeroed first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The container error; its text (what()) is the description, with no lead-in.
class VoraBoxError : public std::runtime_error {
 public:
  explicit VoraBoxError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

struct VoraBox {
  using Bytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

  static constexpr std::array<std::uint8_t, 8> magic = {'V', 'O', 'R', 'A', 'M', '1', 0, 0};

  std::filesystem::path url;          // the container file
  std::uint32_t kid = 0;
  std::string name;                   // decoded as UTF-8, invalid sequences as U+FFFD
  std::array<std::uint8_t, 16> nonce{};
  std::int64_t dataStart = 0;         // 30 + L: file offset of the first ciphertext byte
  std::int64_t plainLength = 0;       // file size - L - 62

  // Parses the header of `url`.
  // Returns none when the file is not a container: it cannot be opened, is a folder or not a
  // regular file, is shorter than 14 bytes, or does not start with the magic.
  // Throws VoraBoxError "đầu file VORAM1 bị cắt" when the header ends before its nonce, and
  // "file VORAM1 quá ngắn" when the file is shorter than L + 62 bytes; std::system_error for a
  // read error on the header or a failed size query.
  static std::optional<VoraBox> open(const std::filesystem::path& url);

  // Plaintext bytes offset to offset + length - 1 (exactly `length` bytes), equal to those of
  // a sequential decryption of the whole ciphertext. Decrypts only the 16-byte blocks that hold
  // them; a large range is split between threads. `key` is the 32-byte key (any other size fails as a cipher that cannot be made).
  // Throws VoraBoxError:
  //   "đọc ngoài bản rõ"          offset < 0, length < 0 or offset + length > plainLength
  //   "file VORAM1 bị cắt"        the file ends before the range (it shrank after open)
  //   "CommonCrypto CTR lỗi " + status   the cipher cannot be set up (status: the EVP result,
  //                                      -1 for no context or a key not of 32 bytes)
  //   "giải mã lỗi " + status     decryption failed (status as above), or came out short (0)
  // and std::system_error when the file cannot be opened or read.
  Bytes read(std::span<const std::uint8_t> key, std::int64_t offset, std::int64_t length) const;
};

}  // namespace vora
