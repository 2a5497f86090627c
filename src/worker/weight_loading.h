// Weight loading for the worker's models: one safetensors file, plain or wrapped in an
// encrypted container (VoraBox), to a weight table.
//
// Files are untrusted: every length, shape and offset is checked before bytes are read or
// arrays made; a malformed file is an exception, never a read out of bounds. The container
// path decrypts the header and then each tensor's bytes once; the plaintext is never assembled.
// Main thread during start-up; keeps nothing between calls (no file stays open).
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "mx/array.h"
#include "worker/model_key.h"
#include "worker/vora_box.h"

namespace vora {

// Tensor name -> array with the file's shape and element type. Owned by the caller.
using WeightTable = std::unordered_map<std::string, mx::array>;

// A container (VoraBox::open gives one) is read with the process key through
// loadBoxedSafetensors; any other file goes to mx::load_safetensors (its metadata dropped).
// Throws: the errors of VoraBox::open; VoraBoxError "trọng số mã hoá nhưng chưa nhận khoá giải
// mã" for a container while no key was received; mx::error from the plain loader; those of
// loadBoxedSafetensors.
WeightTable loadWeights(const std::filesystem::path& url);

// Reads the safetensors file inside `box` (element types F16, BF16 and F32 only).
// Throws VoraBoxError:
//   "header safetensors sai (" + h + " byte): khoá không đúng?"   h = 0 or h > 99,999,999
//   "header safetensors không phải JSON: khoá không đúng?"        header is a JSON array
//   "tensor " + name + " thiếu dtype/shape/data_offsets"          entry incomplete/malformed
//   "tensor " + name + " kiểu " + dtype + " chưa hỗ trợ"          other element types
//   "tensor " + name + " có " + n + " byte, không khớp shape " + shape + " kiểu " + dtype
//                                      the byte range does not hold exactly the shape's elements
//   "đọc ngoài bản rõ"                 offsets outside the plaintext (or negative, or too large
//                                      to represent)
// plus the errors of VoraBox::read, and nlohmann::json::parse_error when the header is not
// JSON. A header whose top level is a bare value (not an object or array) is rejected by the
// JSON reading as well (std::runtime_error).
WeightTable loadBoxedSafetensors(const VoraBox& box, const ModelKey& key);

}  // namespace vora
