/*
 * Tests loading a weight table from a safetensors file, either plain or wrapped in an encrypted
 * container. Helpers build the file bytes by hand, so headers can be malformed in ways a real
 * writer would not produce, and the fixture writes them to numbered files. The decryption key is
 * process-wide state set through setModelKey, which has to happen before loadWeights meets a
 * container. The cases cover length limits, broken entries, missing and wrong keys, and equality
 * of the tables obtained from plain and boxed copies of one image.
 */
#include "worker/weight_loading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "mx/mx.h"
#include "support/container_writer.h"
#include "support/temp_folder.h"

namespace vora {
namespace {

using test::makeContainer;
using test::testKey;

// A safetensors image: u64 LE header length, the header text, the data.
std::string safetensorsImage(const std::string& header, const std::string& data = "") {
  std::string out(8, '\0');
  std::uint64_t h = header.size();
  // The length is spelled out byte by byte, low byte first, so the result does not depend on the
  // machine's byte order: a 300-byte header starts with 2C 01.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out + header + data;
}

// A plaintext whose first 8 bytes claim a header of `h` bytes, followed by a little filler.
std::string lengthOnly(std::uint64_t h) {
  // The plaintext is only 10 bytes long whatever length it claims, so the loader must judge the
  // claim before relying on it.
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out + "{}";
}

// Clears the global key before and after each test, so a key set by one test cannot make another
// pass or fail.
class WeightLoading : public ::testing::Test {
 protected:
  test::TempFolder folder_;
  void SetUp() override { setModelKey(std::nullopt); }
  void TearDown() override { setModelKey(std::nullopt); }

  // The running number gives each file its own path, so a test can write several without replacing
  // an earlier one.
  std::filesystem::path plain(const std::string& bytes) {
    auto p = folder_ / ("plain" + std::to_string(count_++) + ".safetensors");
    test::writeFile(p, bytes);
    return p;
  }
  std::filesystem::path boxed(const std::string& plainBytes) {
    auto p = folder_ / ("boxed" + std::to_string(count_++) + ".safetensors");
    test::writeFile(p, makeContainer(plainBytes, testKey()));
    return p;
  }
  // The text of the VoraBoxError that loading `path` with the test key throws ("" if none).
  std::string boxError(const std::filesystem::path& path) {
    // The key stays set after this returns, until the test changes it or TearDown clears it.
    // Exceptions other than VoraBoxError are not caught and reach the caller.
    setModelKey(testKey());
    try {
      loadWeights(path);
    } catch (const VoraBoxError& e) {
      return e.what();
    }
    return "";
  }
  int count_ = 0;
};

// Lengths of 0 and 100,000,000 are refused and 99,999,999 is the largest accepted. The value just
// above 2^63 must be printed as a positive number; treated as signed it would be negative and slip
// under the upper limit.
TEST_F(WeightLoading, HeaderLengthLimits) {
  struct Case {
    std::uint64_t h;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "header safetensors sai (0 byte): khoá không đúng?"},
      {100'000'000, "header safetensors sai (100000000 byte): khoá không đúng?"},
      {0x8000000000000001ULL, "header safetensors sai (9223372036854775809 byte): khoá không đúng?"},
      // Passes the length check, then asks for more plaintext than there is.
      {99'999'999, "đọc ngoài bản rõ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    EXPECT_EQ(boxError(boxed(lengthOnly(c.h))), c.want);
  }
}

// A header without tensors is valid and gives an empty table, and metadata does not count as a
// tensor.
TEST_F(WeightLoading, EmptyTables) {
  setModelKey(testKey());
  for (const std::string header : {"{}", R"({"__metadata__":{"format":"pt"}})"}) {
    SCOPED_TRACE(header);
    EXPECT_TRUE(loadWeights(boxed(safetensorsImage(header))).empty());
  }
  // The container reads its header with the plain loader's rules: metadata is a map of texts.
  for (const std::string header : {R"({"__metadata__":[1,{"x":null}]})", R"({"__metadata__":{"k":1}})"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(boxError(boxed(safetensorsImage(header))), "header safetensors: __metadata__ phải là đối tượng chuỗi");
    // The same header fails in a plain file too, but with the plain loader's exception type.
    EXPECT_THROW(loadWeights(plain(safetensorsImage(header))), mx::error);
  }
}

TEST_F(WeightLoading, MalformedEntries) {
  // Every case gets exactly 8 data bytes, so offsets of 0 to 8 are in range and any larger end
  // lies outside the plaintext.
  const std::string eight(8, '\x01');
  struct Case {
    std::string header;
    std::string want;
  };
  // One message covers absent fields, wrong JSON types, fractional numbers, a wrong count of
  // offsets, and an end that comes before the start.
  const std::string missing = "tensor w thiếu dtype/shape/data_offsets";
  // Each entry is sound up to the check it aims at. The I32 and F64 entries have matching sizes,
  // so only their type is refused, and the out-of-range ones span as many bytes as their shape
  // needs, so the size check passes first. The shape with 2^66 elements exceeds 64 bits and must
  // count as a mismatch. Offsets such as 9223372036854775800 fit in a signed 64-bit integer but
  // overflow once the start of the data is added; they must still be reported as outside the
  // plaintext.
  const std::vector<Case> cases = {
      {R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[10,4]}})", missing},
      {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,4,8]}})", missing},
      {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", missing},
      {R"({"w":{"dtype":"F32","shape":[2]}})", missing},
      {R"({"w":{"shape":[2],"data_offsets":[0,8]}})", missing},
      {R"({"w":{"dtype":7,"shape":[2],"data_offsets":[0,8]}})", missing},
      {R"({"w":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", missing},
      {R"({"w":{"dtype":"F32","shape":"2","data_offsets":[0,8]}})", missing},
      {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8.5]}})", missing},
      {R"({"w":{}})", missing},
      {R"({"w":[1,2]})", missing},
      {R"({"w":{"dtype":"I32","shape":[2],"data_offsets":[0,8]}})", "tensor w kiểu I32 chưa hỗ trợ"},
      {R"({"w":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", "tensor w kiểu F64 chưa hỗ trợ"},
      // Byte ranges that do not match shape and type, or leave the plaintext.
      {R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", "tensor w có 8 byte, không khớp shape [3] kiểu F32"},
      {R"({"w":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}})", "tensor w có 8 byte, không khớp shape [2] kiểu F16"},
      {R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", "tensor w có 8 byte, không khớp shape [-2] kiểu F32"},
      {R"({"w":{"dtype":"BF16","shape":[4294967296,4294967296,4],"data_offsets":[0,8]}})",
       "tensor w có 8 byte, không khớp shape [4294967296, 4294967296, 4] kiểu BF16"},
      {R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", "đọc ngoài bản rõ"},
      {R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", "đọc ngoài bản rõ"},
      {R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551610,18446744073709551614]}})",
       "đọc ngoài bản rõ"},
      {R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[9223372036854775800,9223372036854775804]}})",
       "đọc ngoài bản rõ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(boxError(boxed(safetensorsImage(c.header, eight))), c.want);
  }
}

// Text that parses but is an array gets the loader's own message, while text that does not parse
// lets the JSON library's exception through. A bare number is valid JSON as well and must end in a
// std::runtime_error, which parse_error does not derive from.
TEST_F(WeightLoading, HeadersThatAreNotObjects) {
  EXPECT_EQ(boxError(boxed(safetensorsImage("[1,2,3]"))), "header safetensors không phải JSON: khoá không đúng?");
  setModelKey(testKey());
  EXPECT_THROW(loadWeights(boxed(safetensorsImage("{\"w\":"))), nlohmann::json::parse_error);
  EXPECT_THROW(loadWeights(boxed(safetensorsImage("\xff\xfe{}"))), nlohmann::json::parse_error);
  EXPECT_THROW(loadWeights(boxed(safetensorsImage("42"))), std::runtime_error);
}

// The tensors cover the three supported types, plus a scalar with no dimensions and an array with
// no elements, which are easy to mishandle when sizes are computed from the shape.
TEST_F(WeightLoading, PlainAndBoxedFilesGiveEqualTables) {
  mx::ArrayMap arrays;
  auto base = mx::random::uniform(-2.0f, 2.0f, {3, 5});
  arrays.emplace("f32.weight", base);
  arrays.emplace("f16.weight", mx::astype(base, mx::float16));
  arrays.emplace("bf16.weight", mx::astype(mx::reshape(base, {5, 3}), mx::bfloat16));
  arrays.emplace("scalar", mx::array(0.75f));
  arrays.emplace("empty", mx::zeros({0}));
  const std::string image = mx::save_safetensors_to_memory(arrays, {{"note", "x"}});
  setModelKey(testKey());
  WeightTable fromPlain = loadWeights(plain(image));
  WeightTable fromBox = loadWeights(boxed(image));
  ASSERT_EQ(fromPlain.size(), arrays.size());
  ASSERT_EQ(fromBox.size(), arrays.size());
  for (const auto& [name, a] : arrays) {
    SCOPED_TRACE(name);
    for (const WeightTable* t : {&fromPlain, &fromBox}) {
      const mx::array& b = t->at(name);
      EXPECT_EQ(b.dtype(), a.dtype());
      EXPECT_EQ(b.shape(), a.shape());
      // Raw bytes are compared rather than numbers, so one check serves all types and even a
      // single differing bit is found.
      std::string x(a.nbytes(), '\0'), y(b.nbytes(), '\0');
      a.copy_to(x.data());
      b.copy_to(y.data());
      EXPECT_EQ(x, y);
    }
  }
  EXPECT_EQ(fromBox.at("empty").shape(), (mx::Shape{0}));
}

TEST_F(WeightLoading, KeysAndPlainFileErrors) {
  const std::string image = mx::save_safetensors_to_memory({{"w", mx::ones({4})}});
  // SetUp has cleared the key, so the first load below meets a container without one.
  auto box = boxed(image);
  // A container but no key received.
  try {
    loadWeights(box);
    ADD_FAILURE() << "no error";
  } catch (const VoraBoxError& e) {
    EXPECT_STREQ(e.what(), "trọng số mã hoá nhưng chưa nhận khoá giải mã");
  }
  // A wrong key turns the header length into garbage.
  for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
    ModelKey wrong = testKey();
    wrong[5] ^= flip;
    setModelKey(wrong);
    try {
      loadWeights(box);
      ADD_FAILURE() << "no error";
    } catch (const VoraBoxError& e) {
      std::string t = e.what();
      // The ending is 20 bytes long in UTF-8, although it has fewer characters. Testing the size
      // first keeps the subtraction from wrapping below zero.
      EXPECT_TRUE(t.size() > 20 && t.compare(t.size() - 20, 20, "khoá không đúng?") == 0) << t;
    }
  }
  // Plain files: the key plays no part; the plain loader's errors pass on.
  setModelKey(testKey());
  EXPECT_EQ(loadWeights(plain(image)).at("w").size(), 4);
  EXPECT_THROW(loadWeights(folder_ / "missing.safetensors"), mx::error);
  // The shape and offsets agree on 36 bytes, but the file ends right after its header.
  EXPECT_THROW(loadWeights(plain(safetensorsImage("{\"w\":{\"dtype\":\"F32\",\"shape\":[9],\"data_offsets\":[0,36]}}"))),
               mx::error);
  // The same tensor through loadBoxedSafetensors directly.
  auto opened = VoraBox::open(box);
  ASSERT_TRUE(opened.has_value());
  // Here the key is passed as an argument, together with a box that is already open.
  auto t = loadBoxedSafetensors(*opened, testKey());
  EXPECT_EQ(t.at("w").to_float_vector(), (std::vector<float>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace vora
