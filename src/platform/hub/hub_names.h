#pragma once

#include <string_view>

namespace vora::hub {

// Names that travel into URLs and cache paths. The rules are deliberately narrow so that no
// value can climb out of the cache folder or change the meaning of a URL.

// True for one path piece made of ASCII letters, digits, ".", "_" and "-", other than "." and "..".
bool isSafeNamePiece(std::string_view piece);

// True for "owner/name" where both parts are safe name pieces.
bool isValidRepoId(std::string_view repoId);

// True for a relative file path inside a repository: one or more safe name pieces joined by "/".
bool isValidRepoFilePath(std::string_view path);

// True for a commit hash or entity tag as used for cache folder and blob names: 1 to 128 ASCII
// letters, digits, "_" or "-".
bool isValidCacheKey(std::string_view key);

}  // namespace vora::hub
