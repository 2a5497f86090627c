// Broken and hostile model folders, driven over real pipes as the parent would: every one must
// end the program with status 1, one failure line of valid UTF-8 as the last line on standard
// error, and whole blocks followed by the failure sentinel on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/container_writer.h"
#include "support/coreml_package.h"
#include "support/float_block.h"
#include "support/mdx_folder.h"
#include "support/model_folders.h"
#include "support/temp_folder.h"

namespace vora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildResult;
using test::TempFolder;

// Builds a broken model folder or package for each entry of a table, runs the worker or the runner
// on it, and applies one set of checks to the way the program ends. An entry's setup writes files
// into a fresh folder and fills in the program, its arguments and its input; small factories
// produce the setups that differ only in one piece. The loop at the end then judges the exit
// status, the lines on standard error and the blocks on standard output through the helpers
// defined first. A new case therefore needs only a table entry, with its line count and a piece of
// its failure text.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4
    // is 14, so three. A continuation byte such as 0x80 matches no pattern and gives 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // 0xC0 and 0xC1 are refused because they could only spell an ASCII character in two bytes. The
    // length is checked against the end before the loop below reads the following bytes.
    if (len == 0 || (len == 2 && b < 0xC2) || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// A final line end adds no empty entry: "a\nb\n" and "a\nb" both give two lines. An empty line in
// the middle is kept, and so fails the prefix check in the main loop.
std::vector<std::string> lines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    out.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Standard output is "READY\n" (optional), whole reply blocks, then FF FF FF FF.
::testing::AssertionResult endsWithSentinelAfterWholeBlocks(const std::string& out) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; 6
  // is the length of "READY\n".
  size_t at = out.rfind("READY\n", 0) == 0 ? 6 : 0;
  while (true) {
    // The subtraction cannot wrap, because at moves forward only after a block has been found to
    // fit.
    if (out.size() - at < 4) return ::testing::AssertionFailure() << "cut count at byte " << at;
    uint32_t n;
    // Copied rather than read through a pointer, since a count after "READY\n" starts at byte 6
    // and need not be aligned.
    std::memcpy(&n, out.data() + at, 4);
    // The four bytes count as the sentinel only at the very end. Anywhere else they are taken as a
    // count of 4294967295 floats, which fails the size check unless that many really follow.
    if (n == 0xFFFFFFFFu && at + 4 == out.size()) return ::testing::AssertionSuccess();
    // Multiplied in 64 bits: in 32 bits a count of 0x40000000 would become 0 bytes and pass.
    if (out.size() - at - 4 < 4ull * n) return ::testing::AssertionFailure() << "block cut at byte " << at;
    at += 4 + 4ull * n;
  }
}

// Writes `n` nested arrays around 0.
std::string nested(size_t n) { return std::string(n, '[') + "0" + std::string(n, ']'); }

// Lays out a safetensors file: the header length as 8 little-endian bytes, the JSON header, then
// the tensor data. A header of 300 bytes starts with 0x2C 0x01 and six zero bytes.
std::string safetensorsImage(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return out + header + data;
}

std::string tensorHeader(const std::string& name, const std::string& dtype, const std::string& shape,
                         const std::string& offsets) {
  // The name and dtype are escaped by the JSON library, so a line end in them still makes a valid
  // header. The shape and offsets are pasted as they are, which lets a case put any nesting there.
  return "{" + json(name).dump() + ":{\"dtype\":" + json(dtype).dump() + ",\"shape\":" + shape +
         ",\"data_offsets\":" + offsets + "}}";
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here. A program
// that opened it without looking at the file type first would run into the time limit.
void makeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }

// Gives both channels the constant value 0.25. The count is even for any number of frames, so such
// a request passes the worker's stereo count check.
std::vector<float> stereoZeros(size_t frames) { return std::vector<float>(2 * frames, 0.25f); }

Wav2VecConfig tinyWav2Vec() {
  Wav2VecConfig c;
  c.dim = 4;
  c.layers = 1;
  c.heads = 2;
  c.vocab = 3;
  c.eps = 1e-5f;
  c.fe_kernels = {3, 2};
  c.fe_strides = {2, 2};
  c.pos_kernel = 2;
  c.pos_groups = 2;
  return c;
}

// Repeats the values of tinyWav2Vec as JSON, so that a case can spoil one key while the others
// still match the weights. The two have to be changed together.
json wav2vecConfig() {
  return {{"dim", 4},           {"layers", 1},       {"heads", 2},          {"vocab", 3},
          {"eps", 1e-5},        {"fe_kernels", {3, 2}}, {"fe_strides", {2, 2}}, {"pos_kernel", 2},
          {"pos_groups", 2}};
}

// Only the overlap departs from the tiny shape's configuration; the negative overlap case passes
// -1.
json mdxConfig(double overlap = 0.25) {
  json c = test::mdxConfigJson(test::tinyMdxShape());
  c["overlap"] = overlap;
  return c;
}

// One float32 input "x" [4] and output "y" [4] whose program returns `body`.
void simpleRunnerPackage(const fs::path& package, const std::string& body) {
  // The shape of four values matches runnerRequest, so the request itself is accepted and the
  // failure comes from the output that body produces.
  test::writeSimplePackage(package, "x", "y", {4}, body);
}

struct Case {
  const char* what;
  // Fills the folder and returns the program, its arguments and its standard input.
  std::function<void(const fs::path& dir, std::string& program, std::vector<std::string>& args,
                     std::string& input)>
      setup;
  // Setup lines count here as well, so a value of 3 means two other prefixed lines come before the
  // failure.
  size_t lines;          // lines on standard error other than progress lines, the failure line last
  std::string contains;  // a piece of the failure line
};

TEST(HostileInput, EachEndsWithOneCleanFailure) {
  const std::string worker = test::workerProgram();
  const std::string runner = test::runnerProgram();
  const std::string oneRequest = test::floatBlock(stereoZeros(40));
  const std::string runnerRequest = test::floatBlock(std::vector<float>{1, 2, 3, 4});
  // The data of a single F32 value, which is what the offsets [0,4] describe.
  const std::string f32 = std::string(4, '\0');

  auto mdxWith = [&](const std::string& weights) {
    // The weights are captured by copy because the returned function outlives this call's
    // parameter. The references reach only locals of the test, which live until the loop has
    // finished. Input is left empty, so the failure has to come from loading.
    return [&, weights](const fs::path& dir, std::string& program, std::vector<std::string>& args,
                        std::string& input) {
      test::writeFile(dir / "mdx_config.json", mdxConfig().dump());
      test::writeFile(dir / "mdx.safetensors", weights);
      program = worker;
      args = {"mdx", dir.string()};
    };
  };
  auto mdxPackage = [&](const std::string& body, bool weights) {
    return [&, body, weights](const fs::path& dir, std::string& program, std::vector<std::string>& args,
                              std::string& input) {
      // Without weights only the configuration and the package are written, so the package is the
      // only network there is and its bad output ends the run.
      if (weights) test::writeMdxFolder(dir, test::tinyMdxShape(), 1);
      else test::writeMdxConfig(dir, test::tinyMdxShape());
      test::writeMdxNetworkPackage(dir, test::tinyMdxShape(), body);
      program = worker;
      args = {"mdx", dir.string()};
      input = oneRequest;
    };
  };
  auto runnerWith = [&](const std::string& body) {
    return [&, body](const fs::path& dir, std::string& program, std::vector<std::string>& args,
                     std::string& input) {
      simpleRunnerPackage(dir / "m.mlpackage", body);
      program = runner;
      args = {(dir / "m.mlpackage").string()};
      input = runnerRequest;
    };
  };
  auto runnerManifest = [&](const json& manifest, const std::string& program_ts) {
    return [&, manifest, program_ts](const fs::path& dir, std::string& program, std::vector<std::string>& args,
                                     std::string& input) {
      // Takes the whole manifest, unlike runnerWith, so a case can spoil the description of the
      // model while the program stays valid.
      test::writeModelPackage(dir / "m.mlpackage", manifest, program_ts);
      program = runner;
      args = {(dir / "m.mlpackage").string()};
      input = runnerRequest;
    };
  };
  const json xy = {{"inputs", {test::multiArrayFeature("x", {4})}}, {"outputs", {test::multiArrayFeature("y", {4})}}};
  // Returns its input unchanged, so in the cases that use it the fault lies in the manifest or in
  // the request, not in the program.
  const std::string identity = "def forward(self, x):\n    return x\n";

  const std::vector<Case> cases = {
      {"shape nested 70,000 deep", mdxWith(safetensorsImage(tensorHeader("w", "F32", "[" + nested(70000) + "]", "[0,4]"), f32)),
       1, "nesting deeper"},
      {"data_offsets nested 70,000 deep",
       mdxWith(safetensorsImage(tensorHeader("w", "F32", "[1]", "[" + nested(70000) + ",4]"), f32)), 1, "nesting deeper"},
      {"shape nested 900 deep: a short quote", mdxWith(safetensorsImage(tensorHeader("w", "F32", "[" + nested(900) + "]", "[0,4]"), f32)),
       1, "lacks dtype, shape or data_offsets"},
      {"dtype with a line end", mdxWith(safetensorsImage(tensorHeader("w", "F3\n2", "[1]", "[0,4]"), f32)), 1, "F3\\n2"},
      {"tensor name with a line end", mdxWith(safetensorsImage(tensorHeader("a\nb", "Q8", "[1]", "[0,4]"), f32)), 1, "a\\nb"},
      {"header with invalid UTF-8", mdxWith(safetensorsImage("{\"w\":\xff\xfe}", "")), 1, "JSON"},
      {"configuration with invalid UTF-8 and a long token",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         // Pairs two faults: the 5000 extra letters would overrun the 600-byte limit on the
         // failure line if quoted in full, and the 0xFF byte would make that line invalid UTF-8.
         test::writeFile(dir / "mdx_config.json", "{\"dim_f\": tru" + std::string(5000, 'e') + "\xff}");
         program = worker;
         args = {"mdx", dir.string()};
       },
       1, "mdx_config.json"},
      {"mdx package output without storage, no weights", mdxPackage("torch.empty([1, 4, 8, 8], device='meta')", false), 3,
       "tách lỗi: "},
      {"mdx package with a sparse output, no weights", mdxPackage("spec.to_sparse()", false), 3, "tách lỗi: "},
      {"mdx package with a sparse output, then a bad count", [&](const fs::path& dir, std::string& program,
                                                                 std::vector<std::string>& args, std::string& input) {
         // Weights are present this time, and the first request is expected to get past the sparse
         // output. The failure looked for is the odd count of 3 in the second request.
         mdxPackage("spec.to_sparse()", true)(dir, program, args, input);
         input = oneRequest + test::floatBlock(std::vector<float>(3, 0.0f));
       },
       4, "PCM stereo"},
      {"runner output without storage", runnerWith("torch.empty([4], device='meta')"), 2, "chạy model lỗi: "},
      {"runner sparse output", runnerWith("x.to_sparse()"), 2, "chạy model lỗi: "},
      {"runner mkldnn output", runnerWith("x.to_mkldnn()"), 2, "chạy model lỗi: "},
      {"runner sparse CSR output", runnerWith("x.reshape([2, 2]).to_sparse_csr()"), 2, "chạy model lỗi: "},
      {"manifest data type with a line end",
       runnerManifest({{"inputs", {test::multiArrayFeature("x", {4}, "float32\n")}}, {"outputs", {test::multiArrayFeature("y", {4})}}},
                      identity),
       1, "float32\\n"},
      {"failure rule description on two lines",
       runnerManifest({{"inputs", xy["inputs"]}, {"outputs", xy["outputs"]},
                       {"failures", {{{"stage", "load"}, {"description", "line1\nline2"}}}}},
                      identity),
       1, "line1\\nline2"},
      {"feature name with a line end, then a bad count",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string& input) {
         test::writeModelPackage(dir / "m.mlpackage",
                                 {{"inputs", {test::multiArrayFeature("x\ny", {4})}},
                                  {"outputs", {test::multiArrayFeature("y", {4})}}},
                                 identity);
         program = runner;
         args = {(dir / "m.mlpackage").string()};
         // Three values for a model that takes four. The failure then has to be reported without
         // letting the line end in the feature's name split a line.
         input = test::floatBlock(std::vector<float>{1, 2, 3});
       },
       2, "model cần 4"},
      {"model path with a line end",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         program = worker;
         // No such folder is created. The path has to appear in the error with its line end
         // escaped, or the message would spread over two lines.
         args = {"mdx", (dir / "a\nb").string()};
       },
       1, "a\\nb"},
      {"deep unused manifest key",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string& input) {
         // Written compactly by hand: about 60 KB.
         test::writeModelPackage(dir / "m.mlpackage", xy, identity);
         std::string manifest = xy.dump();
         // Drops the closing brace so that one more key can be appended as text and the object
         // closed again. The package is written whole beforehand, and only its manifest is
         // replaced.
         manifest.pop_back();
         test::writeFile(dir / "m.mlpackage" / "manifest.json", manifest + ",\"unused\":" + nested(30000) + "}");
         program = runner;
         args = {(dir / "m.mlpackage").string()};
         input = runnerRequest;
       },
       1, "nesting deeper"},
      {"configuration is a FIFO",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         makeFifo(dir / "mdx_config.json");
         program = worker;
         args = {"mdx", dir.string()};
       },
       1, "không phải file thường"},
      {"weights are a FIFO",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         test::writeFile(dir / "mdx_config.json", mdxConfig().dump());
         makeFifo(dir / "mdx.safetensors");
         program = worker;
         args = {"mdx", dir.string()};
       },
       1, "not a regular file"},
      {"configuration links to /dev/zero",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         test::writeWav2VecFolder(dir, tinyWav2Vec(), 2);
         // The folder starts out complete, so the configuration is its only fault. The file must
         // go first, because a link cannot be created under a name already in use.
         fs::remove(dir / "wav2vec_config.json");
         fs::create_symlink("/dev/zero", dir / "wav2vec_config.json");
         program = worker;
         args = {"wav2vec", dir.string()};
       },
       1, "không phải file thường"},
      {"weights link to /dev/zero",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         test::writeFile(dir / "mdx_config.json", mdxConfig().dump());
         // Reading /dev/zero never reaches an end, so a loader that read the file whole would not
         // finish.
         fs::create_symlink("/dev/zero", dir / "mdx.safetensors");
         program = worker;
         args = {"mdx", dir.string()};
       },
       1, "not a regular file"},
      {"manifest is a FIFO",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string& input) {
         fs::create_directories(dir / "m.mlpackage");
         makeFifo(dir / "m.mlpackage" / "manifest.json");
         program = runner;
         args = {(dir / "m.mlpackage").string()};
       },
       1, "không phải file thường"},
      {"stride beyond 32 bits",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         test::writeWav2VecFolder(dir, tinyWav2Vec(), 2);
         json c = wav2vecConfig();
         // 4294967298 is 2^32 + 2, which cut to 32 bits becomes 2, the valid stride of the tiny
         // model. The value must be checked before it is narrowed, or this folder would load
         // without complaint.
         c["fe_strides"] = {4294967298ull, 2};
         test::writeFile(dir / "wav2vec_config.json", c.dump());
         program = worker;
         args = {"wav2vec", dir.string()};
       },
       1, "\"fe_strides\"[0] 4294967298"},
      {"negative overlap",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string&) {
         test::writeMdxFolder(dir, test::tinyMdxShape(), 1);
         test::writeFile(dir / "mdx_config.json", mdxConfig(-1).dump());
         program = worker;
         args = {"mdx", dir.string()};
       },
       1, "overlap -1"},
      {"container metadata that the plain loader refuses",
       [&](const fs::path& dir, std::string& program, std::vector<std::string>& args, std::string& input) {
         test::writeFile(dir / "mdx_config.json", mdxConfig().dump());
         // The metadata holds the number 1 where safetensors allows only strings. The image is
         // wrapped in a container, so the same refusal has to happen after unwrapping.
         test::writeFile(dir / "mdx.safetensors",
                         test::makeContainer(safetensorsImage(R"({"__metadata__":{"k":1}})", ""), test::testKey()));
         program = worker;
         args = {"mdx", dir.string()};
         // The container can be opened only with its key, which the worker receives as a line on
         // standard input.
         input = test::keyLine(test::testKey());
       },
       1, "__metadata__"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so files left by one setup cannot repair or spoil the next.
    TempFolder dir;
    std::string program, input;
    std::vector<std::string> args;
    c.setup(dir.path(), program, args, input);
    test::RunOptions options;
    options.args = args;
    options.input = input;
    options.timeLimit = std::chrono::seconds(30);  // a hang is a failure, not a wait
    const ChildResult r = test::runProgram(program, options);
    EXPECT_FALSE(r.timedOut);
    // Zero means that no signal ended the program, so a stack overflow on a deeply nested header
    // would show up here.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(validUtf8(r.err)) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    std::vector<std::string> all;
    const std::string prefix = program == worker ? "vora-mlx: " : "vora-coreml: ";
    for (const auto& line : lines(r.err)) {
      // Progress lines carry no prefix, and they are left out of the count compared with c.lines.
      if (line.rfind("progress ", 0) == 0) continue;
      // A line end leaking out of a quoted name or path would start a line without the prefix, and
      // this check would catch it.
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      all.push_back(line);
    }
    EXPECT_EQ(all.size(), c.lines) << r.err;
    // Stops here when nothing was collected, because back() on an empty vector is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().find(c.contains), std::string::npos) << all.back();
    EXPECT_LT(all.back().size(), 600u) << "the failure line quotes too much";
    EXPECT_TRUE(endsWithSentinelAfterWholeBlocks(r.out));
  }
}

}  // namespace
}  // namespace vora
