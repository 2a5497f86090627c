/*
 * Turns a failure into an exception carrying a case, a payload and a ready-made message. Each
 * factory fills at most one of the text and shape slots and passes through the private
 * constructor, which builds the description at once, so what() only hands out a stored string. The
 * printed form is instead assembled on each call from the case name and the payload, and it alone
 * escapes the text.
 */
#include "demucs/api/demucs_error.h"

#include <cstdio>
#include <utility>

namespace demucs {
namespace {

std::string describe(DemucsError::Case errorCase, const std::string& text,
                     const std::vector<int64_t>& shape) {
  using Case = DemucsError::Case;
  switch (errorCase) {
    case Case::unknownModel: return "Unknown model '" + text + "'.";
    case Case::invalidAudioShape:
      return "Expected audio tensor shape [channels, time], got " + DemucsError::shapeText(shape) + ".";
    case Case::invalidAudioData: return "Invalid audio data: " + text;
    case Case::invalidParameter: return "Invalid separation parameter: " + text;
    case Case::unsupportedModelBackend: return "Unsupported model backend: " + text;
    case Case::audioIO: return "Audio I/O error: " + text;
    case Case::cancelled: return "Separation was cancelled.";
  }
  // Reached only by a value outside the enum. Leaving out a default label lets compilers warn when
  // a new case is not handled above.
  return {};
}

// Quotes a text payload; escapes what would break the one-line form. UTF-8 passes unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would then be negative, pass the < 0x20 test
    // and be escaped, splitting the character.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%X}", byte);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The description reads the members, since the parameters have been moved from by then. This
// depends on description_ being declared last in the class, because members are initialised in
// declaration order.
DemucsError::DemucsError(Case errorCase, std::string text, std::vector<int64_t> shape)
    : case_(errorCase), text_(std::move(text)), shape_(std::move(shape)),
      description_(describe(case_, text_, shape_)) {}

DemucsError DemucsError::unknownModel(std::string name) {
  return DemucsError(Case::unknownModel, std::move(name), {});
}
DemucsError DemucsError::invalidAudioShape(std::vector<int64_t> shape) {
  return DemucsError(Case::invalidAudioShape, {}, std::move(shape));
}
DemucsError DemucsError::invalidAudioData(std::string text) {
  return DemucsError(Case::invalidAudioData, std::move(text), {});
}
DemucsError DemucsError::invalidParameter(std::string text) {
  return DemucsError(Case::invalidParameter, std::move(text), {});
}
DemucsError DemucsError::unsupportedModelBackend(std::string text) {
  return DemucsError(Case::unsupportedModelBackend, std::move(text), {});
}
DemucsError DemucsError::audioIO(std::string text) {
  return DemucsError(Case::audioIO, std::move(text), {});
}
DemucsError DemucsError::cancelled() { return DemucsError(Case::cancelled, {}, {}); }

// The views point at string literals, so they stay valid after the error object is gone.
std::string_view DemucsError::caseName(Case errorCase) noexcept {
  switch (errorCase) {
    case Case::unknownModel: return "unknownModel";
    case Case::invalidAudioShape: return "invalidAudioShape";
    case Case::invalidAudioData: return "invalidAudioData";
    case Case::invalidParameter: return "invalidParameter";
    case Case::unsupportedModelBackend: return "unsupportedModelBackend";
    case Case::audioIO: return "audioIO";
    case Case::cancelled: return "cancelled";
  }
  return {};
}

std::string DemucsError::shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    // The separator goes before every element but the first, so an empty shape gives "[]".
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += ']';
  return out;
}

std::string DemucsError::printedForm() const {
  std::string out(caseName(case_));
  switch (case_) {
    case Case::cancelled: return out;
    case Case::invalidAudioShape: return out + "(" + shapeText(shape_) + ")";
    // Covers the text cases, and keeps the quotes when the text is empty, as in audioIO("").
    default: return out + "(" + quoted(text_) + ")";
  }
}

}  // namespace demucs
