/*
 * Tests saving and loading of safetensors files, both on disk and in memory. Good files are either
 * saved from arrays and read back for a bytewise comparison, or assembled by hand from a header
 * text and a data section. The same assembly makes damaged files, which both loaders must refuse
 * with an mx::error. Files on disk live in a directory that the fixture creates before each test
 * and removes after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "mx/mx.h"

namespace {

using mxtest::error_text;

// Raw bytes are compared instead of values because the arbitrary bit patterns used below can be
// NaN, which never equals itself.
std::string bytes_of(const mx::array& a) {
  std::string s(a.nbytes(), '\0');
  a.copy_to(s.data());
  return s;
}

// A file image from a header text and a data section.
std::string image(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  uint64_t h = header.size();
  // The length goes out lowest byte first whatever the host's order: a header of 300 bytes starts
  // with 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out + header + data;
}

// The directory name joins the process id and the test's name, so tests running at the same time
// in separate processes do not overwrite or delete each other's files.
class SafetensorsFiles : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mx_st_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a loader opens the returned path.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(SafetensorsFiles, RoundTripEveryElementTypeWithMetadata) {
  const mx::Dtype types[] = {mx::bool_, mx::uint8,   mx::uint16,   mx::uint32,  mx::uint64,
                             mx::int8,  mx::int16,   mx::int32,    mx::int64,   mx::float16,
                             mx::bfloat16, mx::float32, mx::float64, mx::complex64};
  mx::ArrayMap arrays;
  for (mx::Dtype t : types) {
    std::string raw(5 * 3 * mx::size_of(t), '\0');
    // Booleans get only 0 and 1. Other types get 7, 38, 69 and so on modulo 256; as 31 is odd, no
    // byte repeats within the 120 bytes of the widest type, so a shifted or swapped element shows.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(t == mx::bool_ ? i % 2 : 31 * i + 7);
    arrays.emplace(std::string(mx::dtype_name(t)), mx::array(raw.data(), {5, 3}, t));
  }
  // Three layouts beyond the plain ones: no axes, no elements, and a transposed array whose
  // logical order 1, 4, 2, 5, 3, 6 differs from that of the values it was made from.
  arrays.emplace("scalar", mx::array(3.5f));
  arrays.emplace("empty", mx::zeros({0, 4}));
  arrays.emplace("strided", mx::transpose(mx::array({1, 2, 3, 4, 5, 6}, {2, 3})));
  mx::MetadataMap meta{{"format", "mx"}, {"note", "ghi chú"}};
  auto path = (dir_ / "all.safetensors").string();
  mx::save_safetensors(path, arrays, meta);
  for (int from_memory = 0; from_memory < 2; ++from_memory) {
    SCOPED_TRACE(from_memory);
    mx::SafetensorsFile f;
    if (from_memory) {
      // This buffer is gone when the branch ends, yet the arrays are read below, so loaded arrays
      // must not depend on it.
      auto bytes = mx::save_safetensors_to_memory(arrays, meta);
      f = mx::load_safetensors_from_memory(bytes.data(), bytes.size());
    } else {
      f = mx::load_safetensors(path);
    }
    EXPECT_EQ(f.metadata, meta);
    // Equal counts, together with the lookup of each saved name, rule out extra arrays.
    ASSERT_EQ(f.arrays.size(), arrays.size());
    for (const auto& [name, a] : arrays) {
      SCOPED_TRACE(name);
      const auto& b = f.arrays.at(name);
      EXPECT_EQ(b.dtype(), a.dtype());
      EXPECT_EQ(b.shape(), a.shape());
      EXPECT_EQ(bytes_of(b), bytes_of(a));
    }
  }
}

TEST_F(SafetensorsFiles, HeaderIsPaddedAndNamesSorted) {
  auto bytes = mx::save_safetensors_to_memory({{"b", mx::ones({1})}, {"a", mx::zeros({2})}});
  uint64_t h = 0;
  std::memcpy(&h, bytes.data(), 8);
  // The data section starts right after the length field and header, so this puts it on a multiple
  // of 8 bytes.
  EXPECT_EQ((8 + h) % 8, 0u);
  std::string header = bytes.substr(8, h);
  EXPECT_LT(header.find("\"a\""), header.find("\"b\""));
  // Data follows the sorted names, not the order given: the two elements of a take bytes 0 to 8,
  // the single one of b bytes 8 to 12.
  EXPECT_NE(header.find("\"data_offsets\":[0,8]"), std::string::npos) << header;
  EXPECT_NE(header.find("\"data_offsets\":[8,12]"), std::string::npos) << header;
}

struct BadFile {
  const char* what;
  std::string bytes;
};

TEST_F(SafetensorsFiles, UntrustedFilesFailCleanly) {
  const std::string f32x2 = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Read as a length this is 2^64 - 1, so adding the 8 bytes of the length field would wrap around
  // to 7 and seem to fit.
  std::string huge_len(8, '\xff');
  // The two overflow cases are chosen to wrap to zero in 64 bits: 2^32 x 2^32 is 2^64, and 2^62
  // elements of 8 bytes are 2^65. The file cut to 9 bytes announces a header of 2 but holds 1.
  std::vector<BadFile> cases = {
      {"empty file", ""},
      {"shorter than the length field", std::string("\x05\x00\x00", 3)},
      {"header length zero", image("", "")},
      {"header length past the end", huge_len + "{}"},
      {"header one byte longer than the file", image("{}", "").substr(0, 9)},
      {"not JSON", image("{\"w\":", "")},
      {"not an object", image("[1,2]", "")},
      {"unknown dtype", image(R"({"w":{"dtype":"Q7","shape":[1],"data_offsets":[0,1]}})", "x")},
      {"negative dimension", image(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"fractional dimension", image(R"({"w":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"overflowing shape",
       image(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"shape times size overflows",
       image(R"({"w":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"offsets outside the data", image(f32x2, std::string(4, 'x'))},
      {"offsets reversed", image(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", std::string(8, 'x'))},
      {"three offsets", image(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8,8]}})", std::string(8, 'x'))},
      {"range shorter than the shape", image(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"range longer than the shape", image(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"missing shape", image(R"({"w":{"dtype":"F32","data_offsets":[0,8]}})", std::string(8, 'x'))},
      {"entry not an object", image(R"({"w":7})", "")},
      {"metadata value not text", image(R"({"__metadata__":{"k":1}})", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = write("bad.safetensors", c.bytes);
    std::string e = error_text([&] { mx::load_safetensors(path); });
    EXPECT_NE(e, "");
    // Messages must stay on one line, even when they concern broken header text.
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    EXPECT_NE(error_text([&] { mx::load_safetensors_from_memory(c.bytes.data(), c.bytes.size()); }), "");
  }
  EXPECT_NE(error_text([&] { mx::load_safetensors((dir_ / "missing").string()); }), "");
  // A directory exists as a path but cannot be read as a file, so it must fail as well.
  EXPECT_NE(error_text([&] { mx::load_safetensors(dir_.string()); }), "");
}

TEST_F(SafetensorsFiles, WellFormedEdgeCases) {
  // The empty array is listed first although its range [4,4] lies at the very end of the data, so
  // neither header order nor a zero-length range may be refused. An empty shape means one element,
  // here the four bytes of 7.
  auto f = mx::load_safetensors(write("a", image(R"({"__metadata__":{"k":"v"},"z":{"dtype":"F32","shape":[0],"data_offsets":[4,4]},)"
                                                 R"("s":{"dtype":"I32","shape":[],"data_offsets":[0,4]}})",
                                                 std::string("\x07\x00\x00\x00", 4))));
  EXPECT_EQ(f.arrays.at("z").shape(), (mx::Shape{0}));
  EXPECT_EQ(f.arrays.at("s").item<int32_t>(), 7);
  EXPECT_EQ(f.metadata.at("k"), "v");
  EXPECT_TRUE(mx::load_safetensors(write("b", image("{}", ""))).arrays.empty());
}

TEST(SafetensorsCodes, MapBothWays) {
  mx::Dtype t;
  for (const char* code : {"F16", "BF16", "F32", "I32", "BOOL", "U8", "I64", "F64", "C64"}) {
    // A failed lookup ends the test here, before t is read without a value.
    ASSERT_TRUE(mx::dtype_from_safetensors_code(code, t)) << code;
    EXPECT_EQ(mx::safetensors_dtype_code(t), code);
  }
  // Codes are case-sensitive.
  EXPECT_FALSE(mx::dtype_from_safetensors_code("f32", t));
}

}  // namespace
