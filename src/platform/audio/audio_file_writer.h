#pragma once
// Writing an audio file with FFmpeg's encoders: linear PCM (16, 24, 32-bit integer, 32-bit
// float), AAC, ALAC or FLAC, as the settings say, from float32 non-interleaved buffers.
//
// The container follows the destination's extension (case-insensitive) when it holds the
// codec: "wav"/"wave" WAVE (linear PCM), "caf" CAF (linear PCM, ALAC), "m4a"/"mp4" MPEG-4
// (AAC, ALAC), "flac" FLAC. Any other extension, or one whose container does not hold the codec,
// gets the codec's own container: WAVE for linear PCM, MPEG-4 for AAC and ALAC, FLAC for FLAC.
//
// Nothing appears at the destination until finish() succeeds: the file is written to a
// temporary file beside it (same folder, so the final rename is atomic) and renamed over the
// destination; an existing file there is replaced only then. A writer destroyed before a
// successful finish() removes its temporary file. Keeps the temporary file open from the
// constructor until finish() or destruction. One thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace vora::audio {

class AudioFileWriter {
public:
    // Samples are handed in as processingFormat (only float32, not interleaved, is taken).
    // Throws AudioError when the processing format is another one, when no encoder handles
    // the settings, when the encoder refuses them (a bit rate it cannot use, for instance),
    // or when the temporary file cannot be created.
    AudioFileWriter(const std::filesystem::path& destination, const AudioSettings& settings,
                    CommonFormat processingFormat, bool interleaved);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Encodes the buffer's frames (its frame length). Samples outside [-1, 1] saturate in
    // integer formats; integer samples are round(x * 2^(bits-1)). Throws AudioError when the
    // buffer's rate or channel count differs from the settings, or encoding or writing fails.
    void write(const PCMBuffer& buffer);
    // Flushes the encoder, completes the file and renames it over the destination. Throws
    // AudioError on failure, leaving the destination as it was. Call once.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vora::audio
