#include "worker/vora_box.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/cpu_count.h"
#include "platform/crypto.h"
#include "platform/large_blocks.h"
#include "platform/parallel_rows.h"
#include "platform/utf8.h"

namespace vora {

namespace {

// Closes the descriptor on every way out; close errors are ignored.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throwErrno(const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

// Reads up to `size` bytes at `position` (or at the file position when position < 0); returns
// how many came before the end of the file. Throws on a read error.
std::size_t readUpTo(int fd, const std::filesystem::path& path, std::uint8_t* data,
                     std::size_t size, std::int64_t position = -1) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t want = std::min<std::size_t>(size - done, std::size_t{1} << 30);
    ssize_t n = position < 0 ? ::read(fd, data + done, want)
                             : ::pread(fd, data + done, want,
                                       static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// nonce + blockIndex as one 128-bit big-endian addition modulo 2^128.
std::array<std::uint8_t, 16> counterBlock(const std::array<std::uint8_t, 16>& nonce,
                                          std::uint64_t blockIndex) {
  std::array<std::uint8_t, 16> block = nonce;
  std::uint64_t carry = blockIndex;
  for (int i = 15; i >= 0 && carry != 0; --i) {
    std::uint64_t sum = block[static_cast<std::size_t>(i)] + (carry & 0xFF);
    block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  return block;
}

AesCtrStream makeStream(std::span<const std::uint8_t> key, const std::array<std::uint8_t, 16>& counter) {
  try {
    return AesCtrStream(key, counter);
  } catch (const AesCtrError& e) {
    throw VoraBoxError("CommonCrypto CTR lỗi " + std::to_string(e.status));
  }
}

void decryptInPlace(AesCtrStream& stream, std::uint8_t* data, std::size_t size) {
  std::size_t produced;
  try {
    produced = stream.apply({data, size}, {data, size});
  } catch (const AesCtrError& e) {
    throw VoraBoxError("giải mã lỗi " + std::to_string(e.status));
  }
  if (produced < size) throw VoraBoxError("giải mã lỗi 0");
}

// Plaintext bytes offset to offset + n - 1 of `box` into out, read through fd.
void decryptRange(const VoraBox& box, int fd, std::span<const std::uint8_t> key, std::int64_t offset,
                  std::uint8_t* out, std::size_t n) {
  const std::int64_t s = offset % 16;  // wanted bytes start this far into their block
  const std::int64_t a = offset - s;
  AesCtrStream stream = makeStream(key, counterBlock(box.nonce, static_cast<std::uint64_t>(a / 16)));
  // Ciphertext is read into the output a slice at a time and deciphered there while it is still
  // in cache. The block holding the first wanted byte goes through a small buffer when the range
  // starts inside it.
  std::size_t done = 0;
  if (s != 0 && n > 0) {
    std::uint8_t block[16];
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(s) + n, 16);
    if (readUpTo(fd, box.url, block, want, box.dataStart + a) < want) {
      throw VoraBoxError("file VORAM1 bị cắt");
    }
    decryptInPlace(stream, block, want);
    done = want - static_cast<std::size_t>(s);
    std::copy(block + s, block + want, out);
  }
  constexpr std::size_t kSlice = std::size_t{256} << 10;
  while (done < n) {
    std::size_t want = std::min(n - done, kSlice);
    const std::int64_t at = box.dataStart + offset + static_cast<std::int64_t>(done);
    if (readUpTo(fd, box.url, out + done, want, at) < want) {
      throw VoraBoxError("file VORAM1 bị cắt");
    }
    decryptInPlace(stream, out + done, want);
    done += want;
  }
}

}  // namespace

std::optional<VoraBox> VoraBox::open(const std::filesystem::path& url) {
  // Non-blocking, so that a FIFO cannot stall the probe; regular files ignore the flag.
  FileHandle file(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::uint8_t head[14];
  if (readUpTo(file.fd(), url, head, sizeof head) < sizeof head) return std::nullopt;
  if (!std::equal(magic.begin(), magic.end(), head)) return std::nullopt;

  VoraBox box;
  box.url = url;
  box.kid = std::uint32_t{head[8]} | std::uint32_t{head[9]} << 8 | std::uint32_t{head[10]} << 16 |
            std::uint32_t{head[11]} << 24;
  std::size_t L = std::size_t{head[12]} | std::size_t{head[13]} << 8;

  std::vector<std::uint8_t> rest(L + 16);
  if (readUpTo(file.fd(), url, rest.data(), rest.size()) < rest.size()) {
    throw VoraBoxError("đầu file VORAM1 bị cắt");
  }
  struct stat byPath;
  if (::stat(url.c_str(), &byPath) != 0) throwErrno(url);
  auto size = static_cast<std::int64_t>(byPath.st_size);
  if (size < static_cast<std::int64_t>(L) + 62) throw VoraBoxError("file VORAM1 quá ngắn");

  box.name = decodeUtf8Lossy({reinterpret_cast<const char*>(rest.data()), L});
  std::copy(rest.begin() + static_cast<std::ptrdiff_t>(L), rest.end(), box.nonce.begin());
  box.dataStart = 30 + static_cast<std::int64_t>(L);
  box.plainLength = size - static_cast<std::int64_t>(L) - 62;
  return box;
}

VoraBox::Bytes VoraBox::read(std::span<const std::uint8_t> key, std::int64_t offset,
                             std::int64_t length) const {
  // offset + length <= plainLength, written so that no sum can overflow.
  if (offset < 0 || length < 0 || offset > plainLength || length > plainLength - offset) {
    throw VoraBoxError("đọc ngoài bản rõ");
  }
  FileHandle file(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) throwErrno(url);

  auto n = static_cast<std::size_t>(length);
  Bytes out;
  out.reserve(n);
  adviseLargeBlock(out.data(), n);  // before the first write: the output is written once
  out.resize(n);                    // not zeroed: every byte is written below

  // Large ranges are cut at cipher-block boundaries into parts of at least kPartBytes, which run
  // on the process's helper threads; each part has its own counter and its own share of the
  // output.
  constexpr std::size_t kPartBytes = std::size_t{512} << 10;
  const auto cores = static_cast<std::size_t>(vora::usableCpuCount());
  const std::size_t parts = std::clamp<std::size_t>(n / kPartBytes, 1, cores);
  std::vector<std::size_t> cuts{0};
  for (std::size_t p = 1; p < parts; ++p) {
    auto at = static_cast<std::int64_t>(n / parts * p);
    at += (16 - (offset + at) % 16) % 16;  // the part starts a cipher block
    cuts.push_back(static_cast<std::size_t>(at));
  }
  cuts.push_back(n);

  std::vector<std::exception_ptr> failures(parts);
  auto decryptParts = [&](std::int64_t first, std::int64_t last) {
    for (auto p = static_cast<std::size_t>(first); p < static_cast<std::size_t>(last); ++p) {
      try {
        decryptRange(*this, file.fd(), key, offset + static_cast<std::int64_t>(cuts[p]),
                     out.data() + cuts[p], cuts[p + 1] - cuts[p]);
      } catch (...) {
        failures[p] = std::current_exception();
      }
    }
  };
  parallelRows(static_cast<std::int64_t>(parts), static_cast<std::int64_t>(n), decryptParts);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

}  // namespace vora
