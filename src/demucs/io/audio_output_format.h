// AudioOutputFormat: the kind of audio file the engine's writers produce, a plain value.
#pragma once

#include <cstdint>

#include "demucs/io/wav_bit_depth.h"

namespace demucs {

class AudioOutputFormat {
 public:
  // Cases in their fixed order.
  enum class Kind { wav, aac, alac, flac };

  // Linear PCM at a bit depth.
  static AudioOutputFormat wav(WAVBitDepth bitDepth) { return AudioOutputFormat(Kind::wav, bitDepth, 0); }
  // AAC at a bit rate in bits per second.
  static AudioOutputFormat aac(int64_t bitRate) { return AudioOutputFormat(Kind::aac, WAVBitDepth::int16, bitRate); }
  static AudioOutputFormat alac() { return AudioOutputFormat(Kind::alac, WAVBitDepth::int16, 0); }
  static AudioOutputFormat flac() { return AudioOutputFormat(Kind::flac, WAVBitDepth::int16, 0); }
  // wav with int16. (Named defaultFormat because `default` is a keyword.)
  static AudioOutputFormat defaultFormat() { return wav(WAVBitDepth::int16); }

  Kind kind() const noexcept { return kind_; }
  // The bit depth of a wav format (int16 for the other kinds, which carry none).
  WAVBitDepth bitDepth() const noexcept { return bitDepth_; }
  // The bit rate of an aac format (0 for the other kinds, which carry none).
  int64_t bitRate() const noexcept { return bitRate_; }

  friend bool operator==(const AudioOutputFormat&, const AudioOutputFormat&) = default;

 private:
  AudioOutputFormat(Kind kind, WAVBitDepth bitDepth, int64_t bitRate)
      : kind_(kind), bitDepth_(bitDepth), bitRate_(bitRate) {}

  Kind kind_;
  WAVBitDepth bitDepth_;
  int64_t bitRate_;
};

}  // namespace demucs
