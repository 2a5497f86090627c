/*
 * Checks names character by character against short ASCII lists before they become part of URLs or
 * paths. The repository identifier and file path checks split at "/" and hand each piece to
 * isSafeNamePiece, while cache keys have a stricter list of their own.
 */
#include "platform/hub/hub_names.h"

namespace vora::hub {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isSafeNamePiece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (char c : piece) {
    if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isValidRepoId(std::string_view repoId) {
  const auto slash = repoId.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash lands in the right-hand piece and is refused there, so "a/b/c" fails, as do
  // "/b" and "a/" with their empty piece.
  return isSafeNamePiece(repoId.substr(0, slash)) && isSafeNamePiece(repoId.substr(slash + 1));
}

bool isValidRepoFilePath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                           : slash - start);
    // Empty pieces fail here, which rules out a leading, doubled or trailing slash: "a/" leaves ""
    // after its slash.
    if (!isSafeNamePiece(piece)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isValidCacheKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    // Dots are not allowed, so "." and ".." need no separate test.
    if (!isAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace vora::hub
