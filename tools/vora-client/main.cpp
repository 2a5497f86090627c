// vora-client: plays the parent application for one request. Starts `vora-mlx MODE DIR`, sends
// the key line when the mode's weights are in an encrypted container, sends the input as one
// Float block, shows the worker's progress lines (as a bar on a terminal), reads the reply,
// writes it and reports the real-time factor.
//
//   vora-client MODE MODEL_DIR INPUT OUTPUT [--key-file FILE] [--worker PATH]
//                                           [--channels N] [--rate HZ]
//
// INPUT is an audio file in any format FFmpeg decodes, or raw little-endian float32 samples
// (interleaved when stereo) when its name ends in ".f32"; --channels and --rate describe a raw
// input and are otherwise ignored. The mdx and demucs modes take stereo 44100 Hz audio: a mono
// file is sent with the same samples on both sides; other channel counts or rates are refused
// (nothing is resampled). The wav2vec mode takes mono audio. The roformer mode takes frame
// rows, so only raw input.
//
// OUTPUT ending in ".f32" gets the reply as raw float32. Otherwise the reply is written as an
// audio file whose kind follows the extension (wav, caf: 16-bit PCM; m4a, mp4: AAC at
// 256 kbit/s; flac: FLAC; anything else 16-bit WAVE); only the modes that reply with audio (mdx:
// the stereo stem, demucs: the mono vocals) can write one.
//
// The real-time factor is processing time over audio duration (below 1 is faster than real
// time); processing time runs from the first request byte sent to the last reply byte read.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demucs/api/demucs_audio.h"
#include "demucs/api/demucs_error.h"
#include "demucs/io/audio_io.h"

namespace {

constexpr double kStereoModeRate = 44100;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vora-client: %s\n", message.c_str());
  std::exit(1);
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isContainer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[8] = {};
  if (!in.read(head, 8)) return false;
  return std::memcmp(head, "VORAM1\0\0", 8) == 0;
}

std::string defaultWorker() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "vora-mlx";
  return (self.parent_path().parent_path() / "src" / "vora-mlx").string();
}

// Renders the worker's standard error: progress lines as a bar on a terminal, as they are
// elsewhere; every other line passes through.
class ErrorView {
 public:
  explicit ErrorView(int fd) : fd_(fd), tty_(isatty(2) != 0) {}

  void run() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) line(pending);
    if (barShown_) std::fputc('\n', stderr);
  }

 private:
  void line(const std::string& text) {
    const std::string prefix = "progress ";
    if (tty_ && text.compare(0, prefix.size(), prefix) == 0) {
      double f = std::atof(text.c_str() + prefix.size());
      const int width = 40;
      int filled = static_cast<int>(std::lround(std::clamp(f, 0.0, 1.0) * width));
      std::fprintf(stderr, "\r[%s%s] %5.1f%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(width - filled), ' ').c_str(), f * 100.0);
      barShown_ = true;
      return;
    }
    if (barShown_) {
      std::fputc('\n', stderr);
      barShown_ = false;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
  }

  int fd_;
  bool tty_;
  bool barShown_ = false;
};


bool isRawFile(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return ext == ".f32";
}

bool stereoMode(const std::string& mode) { return mode == "mdx" || mode == "demucs"; }

// The request's samples with the channel count and rate that the real-time factor uses.
struct Request {
  std::vector<float> samples;
  int channels = 1;
  double rate = 0;
};

Request readRawRequest(const std::string& path, int channels, double rate) {
  const std::string raw = readWhole(path);
  if (raw.size() % 4 != 0) die(path + " is not a whole number of float32 values");
  Request request;
  request.samples.resize(raw.size() / 4);
  std::memcpy(request.samples.data(), raw.data(), raw.size());
  request.channels = channels;
  request.rate = rate;
  return request;
}

// Decodes an audio file and lays it out as the mode takes it: interleaved stereo at 44100 Hz
// for mdx and demucs (a mono file goes to both sides), mono for wav2vec.
Request readAudioRequest(const std::string& path, const std::string& mode) {
  if (mode == "roformer") die("the roformer mode takes frame rows, not audio: give a raw .f32 input");
  std::optional<demucs::DemucsAudio> audio;
  try {
    audio = demucs::AudioIO::loadAudio(path);
  } catch (const demucs::DemucsError& e) {
    die(e.description());
  }
  const int64_t C = audio->channels(), F = audio->frameCount();
  const std::vector<float>& x = audio->channelMajorSamples();
  Request request;
  request.rate = double(audio->sampleRate());
  if (stereoMode(mode)) {
    if (C > 2) {
      die("the " + mode + " mode takes stereo audio; " + path + " has " + std::to_string(C) +
          " channels (mix it down to stereo first)");
    }
    if (audio->sampleRate() != int64_t(kStereoModeRate)) {
      die("the " + mode + " mode takes 44100 Hz audio; " + path + " is at " + std::to_string(audio->sampleRate()) +
          " Hz (resample it first)");
    }
    if (C == 1) std::fprintf(stderr, "vora-client: %s is mono: sending the same samples on both sides\n", path.c_str());
    const float* left = x.data();
    const float* right = C == 2 ? x.data() + F : left;
    request.samples.resize(size_t(2 * F));
    for (int64_t t = 0; t < F; ++t) {
      request.samples[size_t(2 * t)] = left[t];
      request.samples[size_t(2 * t + 1)] = right[t];
    }
    request.channels = 2;
  } else {
    if (C != 1) {
      die("the " + mode + " mode takes mono audio; " + path + " has " + std::to_string(C) +
          " channels (mix it down to mono first)");
    }
    request.samples = x;
    request.channels = 1;
  }
  return request;
}

// The reply as an audio file: mdx replies with the interleaved stereo stem, demucs with the
// mono vocals, both at 44100 Hz.
void writeAudioReply(const std::vector<float>& reply, const std::string& mode, const std::string& path) {
  const int64_t C = mode == "mdx" ? 2 : 1;
  if (reply.size() % size_t(C) != 0) die("the reply is not whole stereo frames");
  const size_t F = reply.size() / size_t(C);
  std::vector<float> channelMajor(reply.size());
  for (size_t t = 0; t < F; ++t)
    for (int64_t c = 0; c < C; ++c) channelMajor[size_t(c) * F + t] = reply[t * size_t(C) + size_t(c)];
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  try {
    const auto format = demucs::AudioIO::inferFormat(ext, demucs::WAVBitDepth::int16, false, 256000);
    demucs::AudioIO::writeAudio(demucs::DemucsAudio(std::move(channelMajor), C, int64_t(kStereoModeRate)), path,
                                format);
  } catch (const demucs::DemucsError& e) {
    die(e.description());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) die("missing value for " + a);
      opt[a] = argv[++i];
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 4) {
    die("usage: vora-client MODE MODEL_DIR INPUT OUTPUT [--key-file FILE] [--worker PATH] "
        "[--channels N] [--rate HZ]");
  }
  const std::string mode = pos[0], dir = pos[1], input = pos[2], output = pos[3];
  const int rawChannels = opt.count("--channels") ? std::atoi(opt["--channels"].c_str()) : (stereoMode(mode) ? 2 : 1);
  const double rawRate = opt.count("--rate") ? std::atof(opt["--rate"].c_str()) : kStereoModeRate;
  const std::string worker = opt.count("--worker") ? opt["--worker"] : defaultWorker();
  if (rawChannels < 1 || rawRate <= 0) die("--channels and --rate must be positive");
  const bool rawOutput = isRawFile(output);
  if (!rawOutput && !stereoMode(mode)) {
    die("the " + mode + " mode does not reply with audio: give a raw .f32 output");
  }

  const std::map<std::string, std::string> weightsFile = {{"mdx", "mdx.safetensors"},
                                                          {"roformer", "roformer.safetensors"},
                                                          {"wav2vec", "wav2vec.safetensors"},
                                                          {"demucs", "htdemucs.safetensors"}};
  std::string keyLine;
  if (opt.count("--key-file")) {
    std::string key = readWhole(opt["--key-file"]);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    if (key.size() != 64) die("the key file must hold 64 hexadecimal digits");
    keyLine = key + "\n";
  } else if (weightsFile.count(mode) && isContainer(std::filesystem::path(dir) / weightsFile.at(mode))) {
    die("the weights are encrypted: pass --key-file");
  }

  const Request request = isRawFile(input) ? readRawRequest(input, rawChannels, rawRate) : readAudioRequest(input, mode);
  if (request.samples.size() > 0xFFFFFFFFull) die("input too long for one request");
  const uint32_t count = static_cast<uint32_t>(request.samples.size());
  const int channels = request.channels;
  const double rate = request.rate;

  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) die("pipe failed");
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execl(worker.c_str(), worker.c_str(), mode.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "vora-client: cannot start %s: %s\n", worker.c_str(), std::strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ErrorView view(err[0]);
  std::thread errThread([&] { view.run(); });

  auto finish = [&](const std::string& message) {
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    errThread.join();
    if (!message.empty()) die(message);
    return status;
  };

  const auto t0 = std::chrono::steady_clock::now();
  if (!keyLine.empty() && !writeAll(in[1], keyLine.data(), keyLine.size())) finish("the worker did not take the key line");
  char ready[6];
  if (!readAll(out[0], ready, 4)) finish("the worker ended before it was ready");
  if (std::memcmp(ready, "\xFF\xFF\xFF\xFF", 4) == 0) finish("the worker failed to start");
  if (!readAll(out[0], ready + 4, 2) || std::memcmp(ready, "READY\n", 6) != 0) {
    finish("the worker did not write its readiness line");
  }
  const auto t1 = std::chrono::steady_clock::now();

  uint8_t header[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                       static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  std::thread writer([&] {
    if (writeAll(in[1], header, 4)) writeAll(in[1], request.samples.data(), request.samples.size() * 4);
  });
  uint8_t replyHeader[4];
  bool gotHeader = readAll(out[0], replyHeader, 4);
  writer.join();
  if (!gotHeader) finish("the worker ended without a reply");
  const uint32_t n = static_cast<uint32_t>(replyHeader[0]) | (static_cast<uint32_t>(replyHeader[1]) << 8) |
                     (static_cast<uint32_t>(replyHeader[2]) << 16) | (static_cast<uint32_t>(replyHeader[3]) << 24);
  if (n == 0xFFFFFFFFu) finish("the worker failed");
  std::string result(static_cast<size_t>(n) * 4, '\0');
  if (!readAll(out[0], result.data(), result.size())) finish("the reply was cut");
  const auto t2 = std::chrono::steady_clock::now();

  if (rawOutput) {
    std::ofstream o(output, std::ios::binary);
    o.write(result.data(), static_cast<std::streamsize>(result.size()));
    if (!o) finish("cannot write " + output);
  }

  int status = finish("");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the worker did not end cleanly");
  if (!rawOutput) {
    std::vector<float> reply(n);
    std::memcpy(reply.data(), result.data(), result.size());
    writeAudioReply(reply, mode, output);
  }

  const double load = std::chrono::duration<double>(t1 - t0).count();
  const double work = std::chrono::duration<double>(t2 - t1).count();
  const double audio = static_cast<double>(count) / channels / rate;
  std::printf("model ready in %.2f s\n", load);
  std::printf("%u values in, %u values out\n", count, n);
  if (audio > 0) {
    std::printf("real-time factor %.3f (%.2f s of processing for %.2f s of audio, %.2fx real time)\n",
                work / audio, work, audio, audio / work);
  } else {
    std::printf("processing %.2f s\n", work);
  }
  return 0;
}
