// AudioIO: reading audio files into DemucsAudio and writing DemucsAudio as audio files.
//
// Files are read in any format FFmpeg decodes, at their own rate and channel count (nothing is
// resampled or remixed here). Files are written as linear PCM (16, 24 or 32-bit integer, 32-bit
// float), AAC at a bit rate, ALAC or FLAC; every sample is clamped to [-1, 1] on the way out and a
// NaN sample is written as -1. The container follows the destination's extension (see
// platform/audio/audio_file_writer.h): "wav" WAVE, "caf" CAF, "m4a"/"mp4" MPEG-4, "flac" FLAC,
// else the format's own.
//
// A writer never leaves a partial file at the destination: it writes beside it and renames the
// complete file over it, removing its temporary file on failure, so an existing file is only
// ever replaced by a complete new one.
//
// Every failure is a DemucsError: the texts below are DemucsError::audioIO payloads; a
// DemucsError raised inside (DemucsAudio's checks) passes through unchanged; any other failure
// of the file services becomes audioIO with their one-line description, which carries FFmpeg's
// own message. No file stays open after a call returns. Any thread may call; calls share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "demucs/api/demucs_audio.h"
#include "demucs/io/audio_output_format.h"
#include "demucs/io/wav_bit_depth.h"

namespace vora::audio {
class AudioFileWriter;
class AudioFormat;
class PCMBuffer;
}  // namespace vora::audio

namespace demucs {

class AudioIO {
 public:
  AudioIO() = delete;

  // The file's samples, channel-major, with its channel count and its rate truncated to an
  // integer. Fails with "Input file has zero channels", "Failed to create float32 output
  // format", "Failed to allocate audio buffer" (also for more than 4294967295 frames) or "No
  // float channel data available", or with the file services' description.
  static DemucsAudio loadAudio(const std::filesystem::path& from);

  // Linear PCM at 16, 24 or 32-bit integer. Any other count fails with "Unsupported WAV bit
  // depth: " + count + ". Use 16, 24, or 32.", before anything is written.
  static void writeWAV(const DemucsAudio& audio, const std::filesystem::path& to, uint16_t bitsPerSample);

  // Writes in the given format. Fails with the texts of the linear PCM and compressed writers:
  // "Failed to create 16-bit PCM format description" (24-bit, 32-bit, "float32 PCM" alike),
  // "Failed to create processing format", "Failed to create source format for compressed
  // output", "Failed to create FLAC output format", "Failed to create ALAC output format",
  // "Failed to create compressed output format (aac )", "Failed to allocate PCM buffer (" +
  // frames + " frames, " + channels + " channels)", "Buffer has no float channel data".
  // A format is refused when its codec or container cannot take the audio's rate or channel
  // count (platform/audio/audio_format.h lists the limits).
  static void writeAudio(const DemucsAudio& audio, const std::filesystem::path& to, const AudioOutputFormat& format);

  // The output format for a file extension (without the dot, any case): "wav"/"wave" wav at
  // bitDepth; "m4a"/"mp4" alac when useALAC, else aac at aacBitRate; "flac" flac; "caf" alac
  // when useALAC, else wav at bitDepth; anything else wav at bitDepth.
  static AudioOutputFormat inferFormat(std::string_view forExtension, WAVBitDepth bitDepth, bool useALAC,
                                       int64_t aacBitRate);

 private:
  // Samples go to the file one block of frames at a time through a single buffer, so that
  // writing never makes a second full copy of a long signal (fresh pages are slow to fault in).
  // The buffer for frames frames of format, of at most one block; fails with the two buffer texts
  // above, naming all the frames.
  static vora::audio::PCMBuffer makeBlockBuffer(const vora::audio::AudioFormat& format, uint64_t frames);
  // Frames [first, first + the buffer's frame length) of every channel, clamped to [-1, 1] (NaN as -1).
  static void fillBuffer(const DemucsAudio& from, uint64_t first, vora::audio::PCMBuffer& buffer);
  static void writeBlocks(const DemucsAudio& audio, vora::audio::PCMBuffer& buffer, vora::audio::AudioFileWriter& file);
  static void writeLinearPCM(const DemucsAudio& audio, const std::filesystem::path& to, WAVBitDepth bitDepth);
  static void writeCompressed(const DemucsAudio& audio, const std::filesystem::path& to, uint32_t formatID,
                              std::optional<int64_t> bitRate);
  static std::string fourCCString(uint32_t code);
};

}  // namespace demucs
