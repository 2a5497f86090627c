// Repository names, file paths, cache keys and web addresses given to the hub client.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/hub/hub_names.h"
#include "platform/hub/web_address.h"

namespace {

// Looks at every piece between slashes, the last included, and is true for an empty one as well:
// "a//b", "/a", "a/" and "" all count, while "a/..b" does not.
bool hasClimbingPiece(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vora::hub;
  using vora::fuzz::require;
  const std::string_view s = vora::fuzz::text(data, size);
  // The checks run one way: a string that is refused proves nothing here, but one that is accepted
  // must have the property.
  if (isValidRepoId(s)) {
    // Finding the same position from the front and from the back means there is exactly one slash.
    require(s.find('/') != s.npos && s.find('/') == s.rfind('/'), "a repository is owner/name");
    require(!hasClimbingPiece(s), "a repository cannot leave the cache folder");
  }
  if (isValidRepoFilePath(s)) require(!hasClimbingPiece(s), "a file path stays inside its snapshot");
  if (isSafeNamePiece(s)) require(s.find('/') == s.npos && s != "." && s != "..", "a piece is one piece");
  if (isValidCacheKey(s)) require(!s.empty() && s.size() <= 128 && s.find('/') == s.npos, "a cache key is a name");
  if (const auto address = parseWebAddress(std::string(s))) {
    require(!address->host.empty(), "an address has a host");
    require(address->host.find('/') == std::string::npos, "a host holds no path");
  }
  return 0;
}
