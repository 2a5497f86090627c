// Decrypting a 256 MiB container through VoraBox::read in reads of tensor sizes (4 KiB to
// 16 MiB, random order, unaligned to the cipher blocks), against one sequential AES-256-CTR
// pass of OpenSSL's EVP interface over the same bytes in memory.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/container_writer.h"
#include "support/temp_folder.h"
#include "worker/vora_box.h"

namespace {

// 2^28 bytes: a multiple of 8, as the fill loop in main needs, and small enough for the int length
// that EVP_DecryptUpdate takes.
constexpr std::size_t kPlainBytes = std::size_t{256} << 20;
constexpr int kRounds = 3;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A stretch of the plaintext, in bytes, not of the container file.
struct Range {
  std::int64_t offset, length;
};

// Consecutive tensor ranges after a safetensors-like header of odd length, sizes log-uniform
// in [4 KiB, 16 MiB] and multiples of 4, then shuffled.
std::vector<Range> tensorRanges(std::mt19937_64& gen) {
  std::vector<Range> ranges;
  // 1242 leaves a remainder of 2 when divided by 4, and the sizes added to it are multiples of 4,
  // so no range after the first can start on a 16-byte cipher block.
  std::int64_t at = 8 + 1234;
  ranges.push_back({0, at});
  std::uniform_real_distribution<double> logSize(std::log(4096.0), std::log(16.0 * 1024 * 1024));
  while (at < static_cast<std::int64_t>(kPlainBytes)) {
    // Drawing the logarithm uniformly makes each doubling of size equally likely. The mask rounds
    // down to a multiple of 4, so 5003 becomes 5000.
    auto size = static_cast<std::int64_t>(std::exp(logSize(gen))) & ~std::int64_t{3};
    // Cuts the last range at the end of the plaintext. The ranges therefore cover every byte
    // exactly once, which the byte count in main relies on.
    size = std::min(size, static_cast<std::int64_t>(kPlainBytes) - at);
    ranges.push_back({at, size});
    at += size;
  }
  std::shuffle(ranges.begin(), ranges.end(), gen);
  return ranges;
}

}  // namespace

int main() {
  // The fixed seed yields the same plaintext and the same ranges in the same order on each run.
  std::mt19937_64 gen(11);
  std::string plain(kPlainBytes, '\0');
  for (std::size_t i = 0; i < kPlainBytes; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(plain.data() + i, &v, 8);
  }
  vora::test::ContainerKey key = vora::test::testKey();
  vora::test::ContainerOptions options;
  // Bytes F0 to FF. As the last byte is already FF, the first step of the big-endian counter
  // carries: the ending FE FF becomes FF 00.
  for (std::size_t i = 0; i < 16; ++i) options.nonce[i] = static_cast<std::uint8_t>(0xF0 + i);
  std::string container = vora::test::makeContainer(plain, key, options);
  vora::test::TempFolder dir;
  vora::test::writeFile(dir / "weights", container);  // stays in the page cache
  // Must point at the first ciphertext byte; a wrong offset would make the comparison after the
  // EVP pass fail.
  const char* cipher = container.data() + 30;

  auto box = vora::VoraBox::open(dir / "weights");
  if (!box || box->plainLength != static_cast<std::int64_t>(kPlainBytes)) {
    std::fprintf(stderr, "bench_container: container not recognised\n");
    return 1;
  }
  std::vector<Range> ranges = tensorRanges(gen);

  std::vector<unsigned char> out(kPlainBytes);
  // Writes the whole buffer before timing, so the cost of first touching its pages is not charged
  // to the sequential pass.
  std::memset(out.data(), 0, out.size());
  double bestBox = 1e30, bestSequential = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    std::size_t checked = 0;
    for (const Range& range : ranges) {
      const vora::VoraBox::Bytes bytes = box->read(key, range.offset, range.length);
      // One sampled byte per read keeps the result live and checks it.
      std::size_t probe = static_cast<std::size_t>(range.length) / 2;
      // An empty range has no middle byte to look at, so the length is tested first. A range of
      // 5000 bytes is sampled at index 2500.
      if (range.length > 0 &&
          bytes[probe] != static_cast<std::uint8_t>(plain[static_cast<std::size_t>(range.offset) + probe])) {
        std::fprintf(stderr, "bench_container: wrong plaintext\n");
        return 1;
      }
      checked += bytes.size();
    }
    bestBox = std::min(bestBox, seconds(start));
    // Together the reads must return each plaintext byte once; a short read would otherwise pass
    // for speed.
    if (checked != kPlainBytes) return 1;

    // Creating the context and setting up the key count towards the sequential time.
    start = std::chrono::steady_clock::now();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), options.nonce.data());
    int len = 0;
    EVP_DecryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(cipher),
                      static_cast<int>(kPlainBytes));
    EVP_CIPHER_CTX_free(ctx);
    bestSequential = std::min(bestSequential, seconds(start));
    // Runs after the time is taken, so the comparison costs the sequential pass nothing.
    if (std::memcmp(out.data(), plain.data(), 4096) != 0) return 1;
  }
  double mib = static_cast<double>(kPlainBytes) / (1 << 20);
  std::printf("container: 256 MiB in %zu VoraBox reads of 4 KiB..16 MiB, random order: %.0f MiB/s (best of %d)\n",
              ranges.size(), mib / bestBox, kRounds);
  std::printf("container: one sequential EVP AES-256-CTR pass in memory:            %.0f MiB/s (best of %d)\n",
              mib / bestSequential, kRounds);
  // Speeds are inverse to times, so the sequential time goes on top: 0.05 s against 0.0625 s gives
  // 0.80.
  std::printf("container: ratio to the sequential pass %.2f (target >= 0.80)\n", bestSequential / bestBox);
  return 0;
}
