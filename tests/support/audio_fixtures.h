#pragma once
// Test fixtures for audio files: folder listings, raw sample files, the ffmpeg, ffprobe, sox
// and flac programs run through the shell, and signal generators.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vora::test {

// Names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

// Runs a shell command; stdout is returned, stderr discarded. exitStatus is the command's status.
std::string runCommand(const std::string& command, int* exitStatus = nullptr);
// Single-quoted for the shell.
std::string shellQuoted(const std::string& text);

// Runs the commands at the same time (the tools take a while to start); their exit statuses.
std::vector<int> runCommands(const std::vector<std::string>& commands);

// ffprobe's fields of the first audio stream (codec_name, sample_rate, channels, ...) and
// format_name, one map per file, empty when ffprobe refuses the file. Files are probed at once.
using ProbeFields = std::map<std::string, std::string>;
std::vector<ProbeFields> probeAudioStreams(const std::vector<std::filesystem::path>& files);
// Each file decoded by the ffmpeg program to interleaved float32 samples (empty on failure).
std::vector<std::vector<float>> decodeWithFFmpeg(const std::vector<std::filesystem::path>& files);

void writeRawFloats(const std::filesystem::path& file, const std::vector<float>& samples);
void writeRawInt16(const std::filesystem::path& file, const std::vector<std::int16_t>& samples);

// Deterministic pseudo-random 16-bit values (full range), count of them.
std::vector<std::int16_t> randomInt16(std::size_t count, std::uint32_t seed);
// Interleaved from channel-major and back.
std::vector<float> interleave(const std::vector<float>& channelMajor, std::size_t channels);
std::vector<float> deinterleave(const std::vector<float>& interleaved, std::size_t channels);
// Signal-to-noise ratio in dB of test against reference over their common length, after
// aligning test by the lag (within +-maxLag frames) that fits best.
double signalToNoiseDb(const std::vector<float>& reference, const std::vector<float>& test, int maxLag);

}  // namespace vora::test
