/*
 * Moves audio between files and the channel-major float samples of DemucsAudio. Loading decodes a
 * whole file into one float buffer and hands its samples over. Writing settles the file format
 * first, then sends the signal block by block through one reused float buffer, clamping samples as
 * the buffer is filled, and finishes the file after the last block. Loading and both writing paths
 * run inside one wrapper that turns failures into DemucsError, so a refused format and a failed
 * read reach the caller as the same type.
 */
#include "demucs/io/audio_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "platform/audio/audio_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace demucs {
namespace {

namespace audio = vora::audio;

// Frames per block on the way to a file: big enough to keep the encoder busy, small enough to
// stay in cache.
constexpr uint64_t kBlockFrames = 65536;

// Runs body, turning every failure that is not already a DemucsError into audioIO.
template <typename Body>
auto reportingAudioIO(Body&& body) -> decltype(body()) {
  // The order of the handlers matters. DemucsError comes first so that its original kind survives,
  // and std::bad_alloc must precede std::exception, its base class, or the fixed text would give
  // way to what().
  try {
    return body();
  } catch (const DemucsError&) {
    throw;
  } catch (const audio::AudioError& e) {
    throw DemucsError::audioIO(e.description());
  } catch (const std::bad_alloc&) {
    throw DemucsError::audioIO("out of memory");
  } catch (const std::exception& e) {
    throw DemucsError::audioIO(e.what());
  }
}

// A channel count the file services can take; larger counts make every format refuse.
std::optional<uint32_t> channelCount(const DemucsAudio& audio) {
  // The comparison is made in 64 bits before the cast, which would otherwise wrap: 4294967297
  // channels would become 1.
  if (audio.channels() > int64_t(std::numeric_limits<uint32_t>::max())) return std::nullopt;
  return uint32_t(audio.channels());
}

template <typename T>
const T& orFail(const std::optional<T>& value, const char* message) {
  if (!value) throw DemucsError::audioIO(message);
  return *value;
}

}  // namespace

// The rate and channel count come from the reader's processing format, and the target differs from
// it at most in sample type and layout, so no resampling or remixing is asked for.
DemucsAudio AudioIO::loadAudio(const std::filesystem::path& from) {
  return reportingAudioIO([&] {
    audio::AudioFileReader file(from);
    const audio::AudioFormat& processing = file.processingFormat();
    const uint32_t channels = processing.channelCount();
    if (channels == 0) throw DemucsError::audioIO("Input file has zero channels");
    const auto target = audio::AudioFormat::make(audio::CommonFormat::float32, processing.sampleRate(), channels, false);
    if (!target) throw DemucsError::audioIO("Failed to create float32 output format");
    // The buffer is sized for the whole file, so memory grows with its length; unlike writing,
    // loading doesn't work in blocks.
    auto buffer = audio::PCMBuffer::make(*target, file.length());
    if (!buffer) throw DemucsError::audioIO("Failed to allocate audio buffer");
    file.read(*buffer);
    if (!buffer->floatChannelData()) throw DemucsError::audioIO("No float channel data available");
    // Channel after channel, frameLength each; the decoded block itself when the file filled it.
    std::vector<float> channelMajor = buffer->takeChannelMajor();
    // The fraction is dropped, not rounded: 44100.9 becomes 44100.
    const auto sampleRate = int64_t(std::trunc(processing.sampleRate()));
    return DemucsAudio(std::move(channelMajor), int64_t(channels), sampleRate);
  });
}

// Here 32 selects integer samples. Float output is reached only through writeAudio, with a wav
// format that carries WAVBitDepth::float32.
void AudioIO::writeWAV(const DemucsAudio& audio, const std::filesystem::path& to, uint16_t bitsPerSample) {
  switch (bitsPerSample) {
    case 16: return writeLinearPCM(audio, to, WAVBitDepth::int16);
    case 24: return writeLinearPCM(audio, to, WAVBitDepth::int24);
    case 32: return writeLinearPCM(audio, to, WAVBitDepth::int32);
    default:
      throw DemucsError::audioIO("Unsupported WAV bit depth: " + std::to_string(bitsPerSample) + ". Use 16, 24, or 32.");
  }
}

void AudioIO::writeAudio(const DemucsAudio& audio, const std::filesystem::path& to, const AudioOutputFormat& format) {
  // Only aac hands on a bit rate. The lossless kinds pass nullopt, so the 0 stored in their format
  // value never reaches the encoder settings.
  switch (format.kind()) {
    case AudioOutputFormat::Kind::wav: return writeLinearPCM(audio, to, format.bitDepth());
    case AudioOutputFormat::Kind::aac: return writeCompressed(audio, to, audio::kFormatAAC, format.bitRate());
    case AudioOutputFormat::Kind::alac: return writeCompressed(audio, to, audio::kFormatAppleLossless, std::nullopt);
    case AudioOutputFormat::Kind::flac: return writeCompressed(audio, to, audio::kFormatFLAC, std::nullopt);
  }
}

AudioOutputFormat AudioIO::inferFormat(std::string_view forExtension, WAVBitDepth bitDepth, bool useALAC,
                                       int64_t aacBitRate) {
  std::string extension(forExtension);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return char(std::tolower(ch)); });
  if (extension == "wav" || extension == "wave") return AudioOutputFormat::wav(bitDepth);
  if (extension == "m4a" || extension == "mp4")
    return useALAC ? AudioOutputFormat::alac() : AudioOutputFormat::aac(aacBitRate);
  if (extension == "flac") return AudioOutputFormat::flac();
  if (extension == "caf") return useALAC ? AudioOutputFormat::alac() : AudioOutputFormat::wav(bitDepth);
  // Empty and unknown extensions end here, and so does one passed with its dot: ".flac" gives wav.
  // useALAC has no effect on this fallback.
  return AudioOutputFormat::wav(bitDepth);
}

vora::audio::PCMBuffer AudioIO::makeBlockBuffer(const vora::audio::AudioFormat& format, uint64_t frames) {
  // Longer signals cannot be written at all: the frame count of a buffer is 32 bits.
  std::optional<audio::PCMBuffer> buffer;
  // The capacity is the smaller of the signal and one block: 1000 frames get a buffer of 1000,
  // 100000 frames get one of 65536. A count above 32 bits leaves the buffer empty and so shares
  // the failure below.
  if (frames <= std::numeric_limits<uint32_t>::max()) buffer = audio::PCMBuffer::make(format, std::min(frames, kBlockFrames));
  if (!buffer)
    throw DemucsError::audioIO("Failed to allocate PCM buffer (" + std::to_string(frames) + " frames, " +
                               std::to_string(format.channelCount()) + " channels)");
  // Checked once here, because fillBuffer uses the channel pointers without testing them.
  if (!buffer->floatChannelData()) throw DemucsError::audioIO("Buffer has no float channel data");
  return std::move(*buffer);
}

// The caller sets the buffer's frame length beforehand, and first plus that length must not exceed
// the signal's frame count, since nothing here checks the range.
void AudioIO::fillBuffer(const DemucsAudio& from, uint64_t first, vora::audio::PCMBuffer& buffer) {
  const std::size_t frames = std::size_t(from.frameCount()), count = buffer.frameLength();
  float* const* data = buffer.floatChannelData();
  const float* samples = from.channelMajorSamples().data();
  for (std::size_t c = 0; c < buffer.format().channelCount(); ++c) {
    // Channels lie one after another, each as long as the whole signal, so the stride is the full
    // frame count and not the block's. With 100000 frames, channel 1 of the block at 65536 starts
    // at sample 165536.
    const float* src = samples + c * frames + first;
    float* dst = data[c];
    for (std::size_t t = 0; t < count; ++t) {
      // max(-1, NaN) is -1: the comparison with NaN is false, so NaN lands on -1 too.
      dst[t] = std::min(std::max(-1.0f, src[t]), 1.0f);
    }
  }
}

void AudioIO::writeBlocks(const DemucsAudio& audio, vora::audio::PCMBuffer& buffer, vora::audio::AudioFileWriter& file) {
  const auto frames = uint64_t(audio.frameCount());
  // The step is the buffer's capacity, so only the last block can be short: 150000 frames go out
  // as 65536, 65536 and 18928. An empty signal writes no block.
  for (uint64_t first = 0; first < frames; first += buffer.frameCapacity()) {
    // The length must be set before filling, because fillBuffer takes its frame count from it.
    buffer.setFrameLength(uint32_t(std::min<uint64_t>(buffer.frameCapacity(), frames - first)));
    fillBuffer(audio, first, buffer);
    file.write(buffer);
  }
}

void AudioIO::writeLinearPCM(const DemucsAudio& audio, const std::filesystem::path& to, WAVBitDepth bitDepth) {
  reportingAudioIO([&] {
    const double sampleRate = double(audio.sampleRate());
    const auto channels = channelCount(audio);
    std::optional<audio::AudioFormat> fileFormat;
    // Each case sets its own failure text. An oversized channel count and a refusal by make() both
    // leave fileFormat empty, so the single check after the switch covers them.
    const char* refused = "";
    switch (bitDepth) {
      case WAVBitDepth::int16:
        if (channels) fileFormat = audio::AudioFormat::make(audio::CommonFormat::int16, sampleRate, *channels, true);
        refused = "Failed to create 16-bit PCM format description";
        break;
      case WAVBitDepth::int32:
        if (channels) fileFormat = audio::AudioFormat::make(audio::CommonFormat::int32, sampleRate, *channels, true);
        refused = "Failed to create 32-bit PCM format description";
        break;
      case WAVBitDepth::float32:
        if (channels) fileFormat = audio::AudioFormat::make(audio::CommonFormat::float32, sampleRate, *channels, true);
        refused = "Failed to create float32 PCM format description";
        break;
      case WAVBitDepth::int24:
        // The 24-bit layout is described field by field: three packed bytes per sample, so a
        // stereo frame takes 6 bytes. The bound of 1431655765 channels keeps the product by 3
        // within 32 bits.
        if (channels && *channels <= std::numeric_limits<uint32_t>::max() / 3) {
          audio::StreamDescription d;
          d.sampleRate = sampleRate;
          d.formatID = audio::kFormatLinearPCM;
          d.formatFlags = audio::kLinearPCMFlagIsSignedInteger | audio::kLinearPCMFlagIsPacked;
          d.bytesPerPacket = 3 * *channels;
          d.framesPerPacket = 1;
          d.bytesPerFrame = 3 * *channels;
          d.channelsPerFrame = *channels;
          d.bitsPerChannel = 24;
          d.reserved = 0;
          fileFormat = audio::AudioFormat::make(d);
        }
        refused = "Failed to create 24-bit PCM format description";
        break;
    }
    // Getting past this check also means that channels holds a value, which the dereference below
    // relies on.
    if (!fileFormat) throw DemucsError::audioIO(refused);
    // Blocks are handed over as non-interleaved float whatever the bit depth; the conversion to
    // the file's sample type is left to the writer.
    const auto processing = audio::AudioFormat::make(audio::CommonFormat::float32, sampleRate, *channels, false);
    if (!processing) throw DemucsError::audioIO("Failed to create processing format");
    audio::AudioFileWriter file(to, fileFormat->settings(), processing->commonFormat(), false);
    auto buffer = makeBlockBuffer(*processing, uint64_t(audio.frameCount()));
    writeBlocks(audio, buffer, file);
    // Comes after the last block and still inside the wrapper, so a failure while completing the
    // file is reported as audioIO as well.
    file.finish();
  });
}

void AudioIO::writeCompressed(const DemucsAudio& audio, const std::filesystem::path& to, uint32_t formatID,
                              std::optional<int64_t> bitRate) {
  reportingAudioIO([&] {
    const double sampleRate = double(audio.sampleRate());
    const auto channels = channelCount(audio);
    std::optional<audio::AudioFormat> source;
    if (channels) source = audio::AudioFormat::make(audio::CommonFormat::float32, sampleRate, *channels, false);
    // A channel count that doesn't fit ends here too, so channels can be dereferenced from this
    // point on.
    if (!source) throw DemucsError::audioIO("Failed to create source format for compressed output");

    audio::StreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = formatID;
    d.formatFlags = 0;
    // The byte sizes stay 0 because compressed packets have no fixed size.
    d.bytesPerPacket = 0;
    d.bytesPerFrame = 0;
    d.channelsPerFrame = *channels;
    d.reserved = 0;
    std::string refused;
    if (formatID == audio::kFormatFLAC) {
      d.framesPerPacket = 0;
      d.bitsPerChannel = 16;
      refused = "Failed to create FLAC output format";
    } else if (formatID == audio::kFormatAppleLossless) {
      d.framesPerPacket = 4096;
      d.bitsPerChannel = 16;
      refused = "Failed to create ALAC output format";
    } else {
      // AAC takes this branch: 1024 frames to a packet, and no bit depth, since the coded data
      // doesn't store samples of a fixed width.
      d.framesPerPacket = 1024;
      d.bitsPerChannel = 0;
      refused = "Failed to create compressed output format (" + fourCCString(formatID) + ")";
    }
    const auto target = audio::AudioFormat::make(d);
    if (!target) throw DemucsError::audioIO(refused);
    auto settings = target->settings();
    // The bit rate is applied to the settings after the format has been accepted, so it plays no
    // part in the check above.
    if (bitRate) settings.bitRate = *bitRate;
    // The buffer is made before the writer, so a signal too long to buffer fails before the
    // destination is touched.
    auto buffer = makeBlockBuffer(*source, uint64_t(audio.frameCount()));
    audio::AudioFileWriter file(to, settings, audio::CommonFormat::float32, false);
    writeBlocks(audio, buffer, file);
    file.finish();
  });
}

// Reads the code from its highest byte down, so 0x61616320 gives "aac " with the trailing space. A
// single byte of 0x80 or above switches the whole code to hexadecimal.
std::string AudioIO::fourCCString(uint32_t code) {
  const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  if (std::all_of(bytes, bytes + 4, [](char ch) { return (unsigned char)ch < 0x80; })) return std::string(bytes, 4);
  // Room for "0x", eight digits and the terminating null.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

}  // namespace demucs
