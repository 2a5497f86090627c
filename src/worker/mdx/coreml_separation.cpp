// The pipelined CoreML path of a separation: while the CoreML model predicts chunk k on the
// prediction queue, this thread prepares the spectrum of chunk k + 1 and the audio of chunk
// k − 1 and adds chunk k − 2 into the accumulators. At most one prediction is in flight; the
// semaphore alone orders the prediction slot and the model's CoreML fields between the threads.
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/serial_queue.h"
#include "worker/mdx/chunked_separation.h"
#include "worker/mdx/mdx.h"

namespace vora {

std::exception_ptr Mdx::separateCoreML(ChunkedSeparation& job,
                                       const std::function<void(double)>& progress) {
  const int64_t K = job.count();
  const int64_t spectrumSize = 4 * cfg.dim_f * frames;

  // The outcome of one prediction: its values, or its error.
  struct Slot {
    std::vector<float> values;
    std::exception_ptr error;
  };
  Slot slot;
  dispatch::Semaphore done(0);
  std::vector<float> input;  // chunk input, reused for every chunk

  auto startSpectrum = [&](int64_t k) {
    job.fillInput(k, input);
    mx::array spectrum = (*toSpec)({mx::array(input.data(), {2, chunk}, mx::float32)})[0];
    mx::async_eval({spectrum});
    return spectrum;
  };
  auto startAudio = [&](const std::vector<float>& networkOutput) {
    // Checked before shaping: the array would otherwise read past the values.
    if (static_cast<int64_t>(networkOutput.size()) != spectrumSize) {
      throw MdxError("Core ML trả " + std::to_string(networkOutput.size()) + " giá trị, cần " +
                     std::to_string(spectrumSize));
    }
    mx::array audio =
        (*fromSpec)({mx::array(networkOutput.data(), {1, 4, cfg.dim_f, frames}, mx::float32)})[0];
    mx::async_eval({audio});
    return audio;
  };
  auto addChunk = [&](int64_t k, const mx::array& audio) {
    const std::vector<float> o = audio.to_float_vector();
    job.accumulate(k, o.data());
  };

  // Declared after the slot and the semaphore so that it is destroyed first: when this thread
  // leaves by an exception, the destructor lets a prediction still in flight finish before the
  // slot and the semaphore go.
  dispatch::SerialQueue queue("vora-mlx.ane");
  auto submit = [&](std::vector<float> spectrum) {
    queue.async([this, &slot, &done, spectrum = std::move(spectrum)] {
      try {
        slot.values = predict(spectrum);
        slot.error = nullptr;
      } catch (...) {
        slot.error = std::current_exception();
      }
      done.signal();
    });
  };

  mx::array spectrum = startSpectrum(0);
  std::optional<mx::array> pending;  // audio of chunk pendingChunk, being evaluated
  int64_t pendingChunk = -1;
  for (int64_t k = 0; k < K; ++k) {
    std::vector<float> values = spectrum.to_float_vector();
    if (k + 1 < K) spectrum = startSpectrum(k + 1);
    std::vector<float> previous;  // network output of chunk k − 1
    if (k >= 1) {
      done.wait();
      if (slot.error) return slot.error;
      previous = std::move(slot.values);
    }
    submit(std::move(values));
    if (pending) {
      addChunk(pendingChunk, *pending);
      pending.reset();
      progress(static_cast<double>(k - 1) / static_cast<double>(K));
    }
    if (k >= 1) {
      pending = startAudio(previous);
      pendingChunk = k - 1;
    }
  }
  done.wait();
  if (slot.error) return slot.error;
  if (pending) addChunk(pendingChunk, *pending);
  addChunk(K - 1, startAudio(slot.values));
  return nullptr;
}

}  // namespace vora
