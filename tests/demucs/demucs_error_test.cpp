/*
 * Fixes the texts and payloads of DemucsError. Each error is made by a named factory and read back
 * through its case, its payload, its description and its one-line printed form. The first test
 * walks a table of cases, and the later ones look at unusual payloads, escaping and use as a
 * standard exception.
 */
#include "demucs/api/demucs_error.h"

#include <gtest/gtest.h>

namespace demucs {
namespace {

using Case = DemucsError::Case;

// One expected error. The texts are compared whole, so a change of wording in the error class has
// to be made here too.
struct ErrorRow {
  DemucsError error;
  Case errorCase;
  const char* description;
  const char* printed;
};

TEST(DemucsErrorTest, EveryCaseHasItsDescriptionAndPrintedForm) {
  const ErrorRow rows[] = {
      {DemucsError::unknownModel("x"), Case::unknownModel, "Unknown model 'x'.",
       "unknownModel(\"x\")"},
      {DemucsError::invalidAudioShape({1, 2, 44100}), Case::invalidAudioShape,
       "Expected audio tensor shape [channels, time], got [1, 2, 44100].",
       "invalidAudioShape([1, 2, 44100])"},
      {DemucsError::invalidAudioShape({4}), Case::invalidAudioShape,
       "Expected audio tensor shape [channels, time], got [4].", "invalidAudioShape([4])"},
      {DemucsError::invalidAudioShape({}), Case::invalidAudioShape,
       "Expected audio tensor shape [channels, time], got [].", "invalidAudioShape([])"},
      {DemucsError::invalidAudioData("channels must be > 0"), Case::invalidAudioData,
       "Invalid audio data: channels must be > 0", "invalidAudioData(\"channels must be > 0\")"},
      {DemucsError::invalidParameter("batchSize must be > 0"), Case::invalidParameter,
       "Invalid separation parameter: batchSize must be > 0",
       "invalidParameter(\"batchSize must be > 0\")"},
      {DemucsError::unsupportedModelBackend("no folder"), Case::unsupportedModelBackend,
       "Unsupported model backend: no folder", "unsupportedModelBackend(\"no folder\")"},
      {DemucsError::audioIO("cannot open"), Case::audioIO, "Audio I/O error: cannot open",
       "audioIO(\"cannot open\")"},
      {DemucsError::cancelled(), Case::cancelled, "Separation was cancelled.", "cancelled"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(row.printed);
    EXPECT_EQ(row.error.errorCase(), row.errorCase);
    EXPECT_EQ(row.error.description(), row.description);
    EXPECT_STREQ(row.error.what(), row.description);
    EXPECT_EQ(row.error.printedForm(), row.printed);
  }
}

TEST(DemucsErrorTest, PayloadsAreKeptVerbatim) {
  const auto error = DemucsError::unknownModel("HTDemucs ");
  EXPECT_EQ(error.text(), "HTDemucs ");
  EXPECT_EQ(error.description(), "Unknown model 'HTDemucs '.");
  // The factory does not judge the dimensions: -1 and 0 come back as given.
  EXPECT_EQ(DemucsError::invalidAudioShape({-1, 0}).shape(), (std::vector<int64_t>{-1, 0}));
  EXPECT_TRUE(DemucsError::cancelled().text().empty());
  EXPECT_TRUE(DemucsError::cancelled().shape().empty());
}

TEST(DemucsErrorTest, PrintedFormStaysOnOneLine) {
  // The description keeps the text verbatim; the printed form escapes what would break the line
  // or the quoting, and leaves UTF-8 alone.
  const auto error = DemucsError::audioIO("a \"b\"\\c\nd\te\r\x01 tệp");
  EXPECT_EQ(error.description(), "Audio I/O error: a \"b\"\\c\nd\te\r\x01 tệp");
  EXPECT_EQ(error.printedForm(), "audioIO(\"a \\\"b\\\"\\\\c\\nd\\te\\r\\u{1} tệp\")");
  EXPECT_EQ(error.printedForm().find('\n'), std::string::npos);
}

TEST(DemucsErrorTest, IsCatchableAsStdException) {
  try {
    // Caught below by reference to the base class, so what() still reaches the DemucsError text.
    throw DemucsError::invalidParameter("shifts must be >= 0");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid separation parameter: shifts must be >= 0");
  }
}

}  // namespace
}  // namespace demucs
