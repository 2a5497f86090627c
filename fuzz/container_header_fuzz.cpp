// The encrypted container's header, and reads at its edges.
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "fuzz_support.h"
#include "worker/vora_box.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vora;
  const auto file = fuzz::scratchFolder() / "box.safetensors";
  fuzz::writeBytes(file, fuzz::text(data, size));
  static const std::uint8_t key[32] = {1, 2, 3};
  try {
    const auto box = VoraBox::open(file);
    if (!box) return 0;
    // The trailer takes 32 bytes: with dataStart 64 and 100 bytes of plaintext, the file must be
    // 196 bytes long.
    fuzz::require(box->plainLength >= 0 && box->dataStart + box->plainLength + 32 ==
                                                static_cast<std::int64_t>(size),
                  "the plaintext lies between the header and the trailer");
    // Some pairs are out of range on purpose: an empty box makes the third offset -1, and 17 bytes
    // from the last byte run past the end. Such a read may throw VoraBoxError, and the loop goes
    // on, but one that returns must give the full length.
    for (std::int64_t offset : {std::int64_t{0}, box->plainLength / 2, box->plainLength - 1, box->plainLength}) {
      for (std::int64_t length : {std::int64_t{0}, std::int64_t{1}, std::int64_t{17}, box->plainLength}) {
        try {
          const auto bytes = box->read(key, offset, length);
          fuzz::require(static_cast<std::int64_t>(bytes.size()) == length, "a read gives what it asked for");
        } catch (const VoraBoxError&) {
        }
      }
    }
  } catch (const VoraBoxError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
