// The "demucs" mode: interleaved stereo PCM at 44,100 Hz in, the "vocals" stem of the Demucs
// engine's "htdemucs" model mixed to mono out.
//
// The engine delivers its progress and results on the main queue, so the request loop runs on
// a thread of its own (the loop thread) while the main thread serves the main queue for the
// rest of the process. Per request the loop thread reads a Float block of N values (N even,
// checked before any model work), hands N/2 frames to DemucsSeparator::separate, waits on a
// semaphore for the completion, and replies with one value per frame of the vocals stem.
// Progress lines are written on the main thread while the loop thread waits.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "demucs/api/demucs_audio.h"
#include "demucs/api/model_descriptor.h"

namespace vora {

// Builds the separator for "htdemucs" with the model folder `dir` as the preferred folder of
// the model search (the search and any hub download run here, without a time limit), writes
// the start-up line and "READY\n", starts the loop thread and serves the main queue; never
// returns. Failures (after "vora-mlx: "):
//   "mở model lỗi: " + error text           the separator cannot be built
//   "PCM stereo phải có số mẫu chẵn, nhận " + N
//   "âm thanh không hợp lệ: " + error text  the audio value is refused
//   "không có kết quả"                      the completion left no outcome
//   "tách lỗi: " + error text               the separation failed
//   "model không ra nguồn vocals"           no "vocals" stem
// The end of standard input between requests ends the process with status 0.
// Main thread, after start-up.
[[noreturn]] void startDemucs(const std::filesystem::path& dir);

// "vora-mlx: demucs " + path + ", nguồn [\"drums\", ...], " + sampleRate + " Hz, GPU Metal".
std::string demucsStartupLine(const std::string& path, const demucs::DemucsModelDescriptor& descriptor);

// Interleaved L, R, L, R ... (an even count) to channel-major L..., R....
std::vector<float> deinterleaveStereo(std::span<const float> interleaved);

// Per frame, the sum of the channels in channel order, divided by the channel count when there
// is more than one channel.
std::vector<float> mixToMono(const demucs::DemucsAudio& stem);

// Installs the dispatch layer's uncaught-work-item handler that ends the worker with
// fail("lỗi hàng đợi: " + the error's text): an exception escaping a queued closure, a timer
// handler or a main-queue item must not vanish. Any thread; startDemucs() calls it first.
void failOnUncaughtWorkItems();

// The text of an error as the worker prints it: DemucsError::printedForm() for the engine's
// errors, what() for other exceptions, "lỗi không rõ" for anything else.
std::string demucsErrorText(const std::exception_ptr& error);

}  // namespace vora
