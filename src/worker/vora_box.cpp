#include "worker/vora_box.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/large_blocks.h"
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

std::vector<std::uint8_t> VoraBox::read(std::span<const std::uint8_t> key, std::int64_t offset,
                                        std::int64_t length) const {
  // offset + length <= plainLength, written so that no sum can overflow.
  if (offset < 0 || length < 0 || offset > plainLength || length > plainLength - offset) {
    throw VoraBoxError("đọc ngoài bản rõ");
  }
  const std::int64_t s = offset % 16;  // wanted bytes start this far into their block
  const std::int64_t a = offset - s;

  FileHandle file(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) throwErrno(url);

  // The output is filled in place: a slice at a time is zeroed, overwritten with ciphertext and
  // deciphered while it is still in cache, so each output byte crosses memory about once. The
  // block holding the first wanted byte goes through a small buffer when the range starts
  // inside it.
  auto n = static_cast<std::size_t>(length);
  std::vector<std::uint8_t> out;
  out.reserve(n);
  adviseLargeBlock(out.data(), n);  // the output is written once, front to back
  AesCtrStream stream = makeStream(key, counterBlock(nonce, static_cast<std::uint64_t>(a / 16)));
  if (s != 0 && n > 0) {
    std::uint8_t block[16];
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(s) + n, 16);
    if (readUpTo(file.fd(), url, block, want, dataStart + a) < want) {
      throw VoraBoxError("file VORAM1 bị cắt");
    }
    decryptInPlace(stream, block, want);
    out.insert(out.end(), block + s, block + want);
  }
  constexpr std::size_t kSlice = std::size_t{256} << 10;
  while (out.size() < n) {
    std::size_t done = out.size();
    std::size_t want = std::min(n - done, kSlice);
    out.resize(done + want);
    if (readUpTo(file.fd(), url, out.data() + done, want,
                 dataStart + offset + static_cast<std::int64_t>(done)) < want) {
      throw VoraBoxError("file VORAM1 bị cắt");
    }
    decryptInPlace(stream, out.data() + done, want);
  }
  return out;
}

}  // namespace vora
