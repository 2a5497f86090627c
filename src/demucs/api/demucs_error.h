// DemucsError: the one error type of the separation engine. Every failure the engine reports is
// a DemucsError with one of the cases below; callers switch on errorCase() and read the payload.
//
// Two textual forms exist:
//   - description() (also what()): the English message meant for people, e.g.
//     "Unknown model 'x'."
//   - printedForm(): the case name with its payload on one line, e.g. unknownModel("x"),
//     invalidAudioShape([1, 2, 3]), cancelled. This is what the inference worker writes after its
//     own lead-in; text payloads are quoted, with backslash, double quote and control characters
//     escaped so that the form always stays on one line.
//
// Values are immutable and may be copied and thrown across threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace demucs {

class DemucsError : public std::exception {
 public:
  // Cases in their fixed order; `cancelled` is the only one without a payload.
  enum class Case {
    unknownModel,             // text: the requested model name
    invalidAudioShape,        // shape: the offending dimensions
    invalidAudioData,         // text
    invalidParameter,         // text
    unsupportedModelBackend,  // text
    audioIO,                  // text
    cancelled,                // none
  };

  static DemucsError unknownModel(std::string name);
  static DemucsError invalidAudioShape(std::vector<int64_t> shape);
  static DemucsError invalidAudioData(std::string text);
  static DemucsError invalidParameter(std::string text);
  static DemucsError unsupportedModelBackend(std::string text);
  static DemucsError audioIO(std::string text);
  static DemucsError cancelled();

  // Named errorCase because `case` is a keyword.
  Case errorCase() const noexcept { return case_; }
  // The text payload; empty for invalidAudioShape and cancelled.
  const std::string& text() const noexcept { return text_; }
  // The shape payload of invalidAudioShape; empty for every other case.
  const std::vector<int64_t>& shape() const noexcept { return shape_; }

  // The English description of the case, built from the payload verbatim.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Case name and payload on one line: unknownModel("x"), invalidAudioShape([4]), cancelled.
  std::string printedForm() const;

  // "unknownModel", "invalidAudioShape", ...
  static std::string_view caseName(Case errorCase) noexcept;
  // A shape as "[" + dimensions joined by ", " + "]".
  static std::string shapeText(const std::vector<int64_t>& shape);

 private:
  DemucsError(Case errorCase, std::string text, std::vector<int64_t> shape);

  Case case_;
  std::string text_;
  std::vector<int64_t> shape_;
  std::string description_;
};

}  // namespace demucs
