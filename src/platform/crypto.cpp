/*
 * Wraps one OpenSSL cipher context, whose internal state carries the keystream position from one
 * apply() call to the next. The constructor either leaves a fully initialised context in ctx_ or
 * throws, and a move hands that context over along with its position.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace vora {

namespace {
EVP_CIPHER_CTX* asCtx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
// EVP counts bytes in int.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
}  // namespace

AesCtrStream::AesCtrStream(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t, 16> counterBlock)
    : ctx_(nullptr) {
  // EVP receives a bare pointer without a length, so a shorter key would be read past its end.
  if (key.size() != 32) throw AesCtrError(AesCtrError::Stage::setup, -1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw AesCtrError(AesCtrError::Stage::setup, -1);
  int status = EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), counterBlock.data());
  if (status != 1) {
    // The destructor does not run when a constructor throws, so the context has to be freed here.
    EVP_CIPHER_CTX_free(ctx);
    throw AesCtrError(AesCtrError::Stage::setup, status);
  }
  ctx_ = ctx;
}

AesCtrStream::AesCtrStream(AesCtrStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesCtrStream& AesCtrStream::operator=(AesCtrStream&& other) noexcept {
  // The context held before goes to `other` and is freed when that object is destroyed.
  std::swap(ctx_, other.ctx_);
  return *this;
}

AesCtrStream::~AesCtrStream() {
  if (ctx_) EVP_CIPHER_CTX_free(asCtx(ctx_));  // also cleanses the key schedule
}

std::size_t AesCtrStream::apply(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  std::size_t done = 0;
  while (done < input.size()) {
    // An input of 2.5 GiB goes through as updates of 1 GiB, 1 GiB and 0.5 GiB.
    int chunk = static_cast<int>(std::min(input.size() - done, kMaxUpdate));
    int produced = 0;
    int status = EVP_DecryptUpdate(asCtx(ctx_), output.data() + done, &produced,
                                   input.data() + done, chunk);
    if (status != 1) throw AesCtrError(AesCtrError::Stage::update, status);
    done += static_cast<std::size_t>(produced);
    if (produced != chunk) break;
  }
  return done;
}

void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace vora
