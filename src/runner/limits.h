// Failure texts of the runner's size limits.
#pragma once

#include <string_view>

namespace vora::runner {

inline constexpr std::string_view kCountBeyond64Bits = "số phần tử vượt giới hạn 64 bit";
inline constexpr std::string_view kOffsetBeyond64Bits = "vị trí phần tử vượt giới hạn 64 bit";
// Followed by the count.
inline constexpr std::string_view kReplyBeyondBlock = "đầu ra quá lớn cho một khối Float: ";
// An output whose values have no storage to be read from.
inline constexpr std::string_view kOutputWithoutStorage = "đầu ra không có dữ liệu";

}  // namespace vora::runner
