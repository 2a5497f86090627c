// Writes the seed corpus of every fuzz target: small valid inputs built in code, and one input
// for each fault that hostile files once caused (so that every run replays them).
//   make_seeds <folder>   writes <folder>/<target>/<name> files
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "support/container_writer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// nested(2) is "[[0]]". The text is built directly, without a json value of that depth;
// nested(70000) is 140001 characters.
std::string nested(std::size_t n) { return std::string(n, '[') + "0" + std::string(n, ']'); }

// Lays out a safetensors file: the header's length in 8 little-endian bytes, the header, then the
// data. Neither part is checked or padded, so broken headers go through as given. A header of 300
// bytes (0x012C) starts the file with 2C 01 and six zero bytes.
std::string safetensorsImage(const std::string& header, const std::string& data = "") {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return out + header + data;
}

// Name and dtype go through json so that quotes and line ends in them are escaped, while shape and
// offsets are pasted in as raw text and may hold anything. dump() throws on text that is not
// UTF-8, so a header with such bytes has to be written by hand.
std::string tensorHeader(const std::string& name, const std::string& dtype, const std::string& shape,
                         const std::string& offsets) {
  return "{" + json(name).dump() + ":{\"dtype\":" + json(dtype).dump() + ",\"shape\":" + shape +
         ",\"data_offsets\":" + offsets + "}}";
}

// A little-endian 32-bit count, then the values in the machine's own byte order: three values give
// 16 bytes. An empty list gives just four zero bytes, which is a valid block of no values.
std::string floatBlock(const std::vector<float>& values) {
  std::string out(4 + 4 * values.size(), '\0');
  const auto n = static_cast<std::uint32_t>(values.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  if (!values.empty()) std::memcpy(out.data() + 4, values.data(), 4 * values.size());
  return out;
}

// A small valid base; the variants in main each change one key of a copy, so that a refusal can be
// traced to that key.
json mdxConfig() {
  return {{"dim_f", 8}, {"dim_t", 8},   {"n_fft", 16}, {"hop", 4}, {"segment_size", 8}, {"overlap", 0.25},
          {"g", 32},    {"n", 1},       {"l", 1},      {"k", 3},   {"bottleneck", true}, {"tdf_bias", true}};
}

// The brace depth matters: the extra pair around each entry makes a one-element array holding an
// object. Without it "inputs" would be the object itself, and the [0] lookups in main would fail.
json manifest() {
  return {{"inputs", {{{"name", "x"}, {"shape", {1, 4}}, {"dataType", "float32"}}}},
          {"outputs", {{{"name", "y"}, {"shape", {1, 4}}, {"dataType", "float16"}}}},
          {"failures", {{{"stage", "predict"}, {"units", {3}}, {"predictions", {0}}, {"description", "ANE"}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  // Replaces a file of the same name but removes nothing, so seeds dropped from this program stay
  // in an old folder.
  auto put = [&](const char* target, const std::string& name, const std::string& bytes) {
    vora::fuzz::writeBytes(root / target / name, bytes);
  };

  put("float_block", "two-blocks", floatBlock({1, 2, 3}) + floatBlock({}));
  // Two values make 12 bytes; cutting at 9 leaves the whole count and only 5 of the 8 value bytes.
  put("float_block", "cut-values", floatBlock({1, 2}).substr(0, 9));
  // The explicit length keeps the zero byte, at which a plain C string would end. It is half of a
  // four-byte count.
  put("float_block", "cut-count", std::string("\x02\x00", 2));

  put("key_line", "lower", vora::test::keyLine(vora::test::testKey()));
  std::string upper = vora::test::keyLine(vora::test::testKey());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keeps the first 64 characters only, so the line end is the one added here.
  put("key_line", "upper-crlf", upper.substr(0, 64) + "\r\n");
  put("key_line", "leading-space", " " + upper.substr(0, 64));
  // The bad byte takes the place of the first digit, so the digits after it keep their positions.
  put("key_line", "invalid-utf8", "\xff" + upper.substr(1, 64));

  // A valid header of every element type the loaders meet (the fuzz targets read headers only).
  const std::string valid = safetensorsImage(
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"BF16","shape":[1],"data_offsets":[0,2]},)"
      R"("empty":{"dtype":"F32","shape":[0],"data_offsets":[2,2]},"h":{"dtype":"F16","shape":[2],"data_offsets":[2,6]},)"
      R"("w":{"dtype":"F32","shape":[2,2],"data_offsets":[6,22]}})",
      std::string(22, '\x01'));
  // One F32 or I32 value, which matches the [0,4] offsets used below.
  const std::string f32 = std::string(4, '\0');
  // Apart from "valid" and "scalar-shape", each entry bends one part of a header. In
  // "offsets-huge" the two offsets lie just under 2^64 but differ by 4, the right size for one
  // F32, so comparing the size alone would not turn it down.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"valid", valid},
      {"scalar-shape", safetensorsImage(tensorHeader("s", "I32", "[]", "[0,4]"), f32)},
      {"deep-shape", safetensorsImage(tensorHeader("w", "F32", "[" + nested(70000) + "]", "[0,4]"), f32)},
      {"deep-offsets", safetensorsImage(tensorHeader("w", "F32", "[1]", "[" + nested(70000) + ",4]"), f32)},
      {"nested-60000", safetensorsImage(tensorHeader("w", "F32", "[" + nested(60000) + "]", "[0,4]"), f32)},
      {"dtype-line-end", safetensorsImage(tensorHeader("w", "F3\n2", "[1]", "[0,4]"), f32)},
      {"name-line-end", safetensorsImage(tensorHeader("a\nb", "Q8", "[1]", "[0,4]"), f32)},
      {"invalid-utf8", safetensorsImage("{\"w\":\xff\xfe}")},
      {"metadata-number", safetensorsImage(R"({"__metadata__":{"k":1}})")},
      {"metadata-array", safetensorsImage(R"({"__metadata__":[1,{"x":null}]})")},
      {"offsets-huge", safetensorsImage(tensorHeader("w", "F32", "[1]", "[18446744073709551610,18446744073709551614]"))},
  };
  for (const auto& [name, bytes] : headers) {
    // The header target reads the JSON text alone; the container target gets whole files.
    const std::uint64_t h = bytes.size() >= 8 ? static_cast<unsigned char>(bytes[0]) |
                                                    static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                                                    static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[2])) << 16
                                              : 0;
    // Skips the 8 length bytes. Three of them are enough for h, as they reach 16777215 and the
    // longest header here is a little over 140000 bytes.
    put("safetensors_header", name, bytes.substr(8, h));
    put("container_header", name, vora::test::makeContainer(bytes, vora::test::testKey()));
  }

  // The name holds a byte that is not UTF-8 and a line end, to go with a kid that is not the
  // default object's.
  vora::test::ContainerOptions named;
  named.name = "m\xff\n";
  named.kid = 7;
  put("container_header", "named", vora::test::makeContainer("{}", vora::test::testKey(), named));
  // The length of 14 is needed because the literal holds zero bytes; without it the string would
  // stop after the first six characters.
  put("container_header", "cut-header", std::string("VORAM1\0\0\1\0\0\0\xff\xff", 14));
  // Starts from a well-formed container with empty contents and keeps at most its first 40 bytes.
  put("container_header", "short", vora::test::makeContainer("", vora::test::testKey()).substr(0, 40));

  put("mdx_config", "valid", mdxConfig().dump());
  json negative = mdxConfig();
  negative["overlap"] = -1;
  put("mdx_config", "overlap-negative", negative.dump());
  json wide = mdxConfig();
  // This is 2^32 + 2, so narrowing it to 32 bits before checking it would give a harmless-looking
  // 2.
  wide["k"] = 4294967298ull;
  put("mdx_config", "k-beyond-32-bits", wide.dump());
  // Written as text because a json value holding the byte \xff could not be dumped.
  put("mdx_config", "invalid-utf8", "{\"dim_f\": tru" + std::string(300, 'e') + "\xff}");
  put("mdx_config", "deep", "{\"x\":" + nested(70000) + "}");

  // The values come in mixed forms to exercise the lenient readers: a fraction as text ("39/5" is
  // 7.8), a number as text, a real where a whole number is usual, and a boolean for growth.
  const json engine = {{"klass", "HTDemucs"},
                       {"kwargs", {{"sources", {"drums", "bass", "other", "vocals"}}, {"channels", 48},
                                   {"nfft", 4096}, {"t_layers", 5}, {"segment", "39/5"}, {"samplerate", 44100.0},
                                   {"depth", "4"}, {"growth", true}}}};
  put("engine_config", "valid", engine.dump());
  // Has no "kwargs", so the parameters sit at the top level.
  put("engine_config", "plain", R"({"channels":64,"depth":6,"sources":["vocals","other"]})");
  // The first number is 2^64 - 1, the largest unsigned 64-bit value; the second is far beyond any
  // integer type, and the fraction has a zero denominator.
  put("engine_config", "wide", R"({"channels":18446744073709551615,"depth":1e300,"segment":"1/0"})");
  put("engine_config", "deep", "{\"kwargs\":" + nested(70000) + "}");
  // Valid JSON whose top level is not an object, so there are no keys to look up.
  put("engine_config", "array", "[1,2]");

  // The engine networks' test fixtures, tiny and full, as plain files and wrapped in "kwargs".
  const json four = {"drums", "bass", "other", "vocals"};
  const std::vector<std::pair<std::string, json>> networks = {
      {"htdemucs-tiny",
       {{"model_class", "HTDemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 0.1}, {"channels", 4}, {"growth", 2}, {"depth", 2}, {"nfft", 64}, {"t_layers", 1},
        {"t_heads", 2}, {"dconv_comp", 2}}},
      {"htdemucs-full",
       {{"model_class", "HTDemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 8}, {"channels", 48}, {"growth", 2}, {"depth", 4}, {"nfft", 4096}, {"t_layers", 5},
        {"t_heads", 8}}},
      {"hdemucs-tiny",
       {{"model_class", "HDemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 0.1}, {"channels", 4}, {"growth", 2}, {"depth", 3}, {"nfft", 64}, {"norm_starts", 1},
        {"dconv_mode", 3}, {"dconv_lstm", 2}, {"dconv_attn", 2}}},
      {"hdemucs-full",
       {{"model_class", "HDemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 40}, {"channels", 48}, {"growth", 2}, {"depth", 6}, {"nfft", 4096}}},
      {"hdemucs-multi-band",
       {{"model_class", "HDemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 0.1}, {"channels", 4}, {"growth", 2}, {"depth", 4}, {"nfft", 256},
        {"multi_freqs", {0.25, 0.5}}, {"multi_freqs_depth", 2}}},
      {"demucs-tiny",
       {{"model_class", "DemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 0.1}, {"channels", 4}, {"growth", 2}, {"depth", 2}, {"lstm_layers", 1}, {"norm_starts", 1},
        {"norm_groups", 2}, {"dconv_mode", 3}, {"dconv_comp", 2}, {"dconv_attn", 1}, {"dconv_lstm", 1}}},
      {"demucs-full",
       {{"model_class", "DemucsMLX"}, {"sources", four}, {"audio_channels", 2}, {"samplerate", 44100},
        {"segment", 40}, {"channels", 64}, {"growth", 2}, {"depth", 6}, {"rewrite", true}, {"lstm_layers", 0},
        {"kernel_size", 8}, {"stride", 4}, {"context", 1}, {"normalize", true}, {"resample", true},
        {"norm_starts", 4}, {"norm_groups", 4}, {"dconv_mode", 1}, {"dconv_depth", 2}, {"dconv_comp", 4},
        {"dconv_attn", 4}, {"dconv_lstm", 4}, {"dconv_init", 1e-4}}},
  };
  // Reals beyond float range (once narrowed by a plain conversion), and a training length
  // below one sample.
  put("network_configs", "reals-beyond-float", R"({"growth":1e300,"segment":-1e300,"dconv_init":"1e39"})");
  put("network_configs", "train-length-below-one", R"({"segment":1e-6})");
  // Seven networks give fourteen files. In the wrapped form "klass" is just "x", while the class
  // name stays in "model_class" inside "kwargs".
  for (const auto& [name, config] : networks) {
    put("network_configs", name, config.dump());
    put("network_configs", name + "-kwargs", json{{"klass", "x"}, {"kwargs", config}}.dump());
  }

  put("manifest", "valid", manifest().dump());
  json lineEnd = manifest();
  // Differs from a valid type only by the line end, so a comparison that ignores trailing white
  // space would accept it.
  lineEnd["inputs"][0]["dataType"] = "float32\n";
  put("manifest", "data-type-line-end", lineEnd.dump());
  json rule = manifest();
  rule["failures"][0]["description"] = "line1\nline2";
  rule["failures"][0]["stage"] = "load";
  // Leaves the rule with units but no predictions, next to the stage changed to "load".
  rule["failures"][0].erase("predictions");
  put("manifest", "description-two-lines", rule.dump());
  json feature = manifest();
  feature["inputs"][0]["name"] = "x\ny";
  put("manifest", "feature-line-end", feature.dump());
  std::string deep = manifest().dump();
  // Dropping the closing brace reopens the object so that one more key can be added as text; the
  // brace is put back at the end. The result is still well-formed JSON, only very deep.
  deep.pop_back();
  put("manifest", "deep-unused-key", deep + ",\"unused\":" + nested(30000) + "}");

  for (const char* name : {"vora-audio/demucs-mlx-sorven-models", "a/b", "a/..", "../x", "owner/name/extra",
                           "htdemucs.safetensors", "sub/dir/file.json", "0123456789abcdef0123", "",
                           "https://huggingface.co/models/owner/name", "http://example.com/a/b?c#d",
                           "https://[::1]:8080/owner/name", "https://hf.co/%2e%2e/x"}) {
    // The names hold slashes and one is empty, so they cannot serve as file names; a hash does
    // instead. std::hash may differ between standard libraries, so the same seed can get another
    // file name elsewhere.
    put("hub_names", std::to_string(std::hash<std::string>{}(name)), name);
  }
  // writeBytes aborts when it cannot open or write a file, so getting here means that every seed
  // was written.
  return 0;
}
