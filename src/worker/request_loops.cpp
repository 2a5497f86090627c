/*
 * Serves one request at a time: read a block of floats, check its length where the mode has a
 * rule, run the model, reply. An error from a model call is caught as an exception_ptr and passed
 * to failModel, which picks the message by type and ends the process, so no loop goes on after a
 * failure. The mdx loop works on host vectors; the other two wrap the floats in an mx::array and
 * share replyArray.
 */
#include "worker/request_loops.h"

#include <exception>
#include <optional>
#include <vector>

#include "mx/mx.h"
#include "stream/fail.h"
#include "stream/progress_text.h"
#include "stream/protocol.h"
#include "worker/mdx/mdx.h"
#include "worker/missing_weight.h"

namespace vora {
namespace {

// Reads the next request; the end of standard input between requests is the clean end.
std::vector<float> nextRequest() {
  std::optional<std::vector<float>> request = readRequest();
  if (!request) endProcess(0);
  return std::move(*request);
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "lỗi không rõ";
  }
}

// Failures common to every model call: a missing weight and an error of the array layer are
// fatal with their own texts; anything else gets the mode's lead-in.
[[noreturn]] void failModel(const std::exception_ptr& error, const std::string& leadIn) {
  // Rethrowing lets the catch clauses sort the error by type. The empty last clause lets other
  // types drop to the line after the block, where errorText rethrows once more for the text.
  try {
    std::rethrow_exception(error);
  } catch (const MissingWeight& e) {
    fail(e.what());
  } catch (const mx::error& e) {
    fail(std::string("lỗi tính toán: ") + e.what());
  } catch (...) {
  }
  fail(leadIn + errorText(error));
}

void replyArray(const mx::array& result) {
  // Evaluation is forced here, inside the caller's try block, so that errors of the deferred
  // computation also reach failModel.
  mx::eval(result);
  std::vector<float> values = result.to_float_vector();
  reply(values);
}

}  // namespace

void mdxLoop(Mdx& model) {
  for (;;) {
    std::vector<float> x = nextRequest();
    if (x.size() % 2 != 0) fail("PCM stereo phải có số mẫu chẵn, nhận " + std::to_string(x.size()));
    std::vector<float> y;
    try {
      y = model.separate(x, [](double fraction) { log(progressLine(fraction)); });
    } catch (...) {
      failModel(std::current_exception(), "tách lỗi: ");
    }
    // Kept outside the try block, so an error while replying does not get the separation lead-in.
    reply(y);
  }
}

void roformerLoop(int64_t rowSize, const ArrayFunction& compiled) {
  for (;;) {
    std::vector<float> x = nextRequest();
    const int64_t N = static_cast<int64_t>(x.size());
    // The sign test comes first so that a row size of 0 never reaches the division. With rowSize
    // 4, 12 values become [1, 3, 4] and 10 are refused; 0 values pass as zero rows.
    if (rowSize <= 0 || N % rowSize != 0) {
      fail("đầu vào " + std::to_string(N) + " phần tử, không chia hết cho " + std::to_string(rowSize));
    }
    try {
      replyArray(compiled(mx::array(x.data(), {1, N / rowSize, rowSize}, mx::float32)));
    } catch (...) {
      failModel(std::current_exception(), "lỗi mô hình: ");
    }
  }
}

void wav2vecLoop(const ArrayFunction& forward) {
  for (;;) {
    std::vector<float> x = nextRequest();
    try {
      replyArray(forward(mx::array(x.data(), {static_cast<int64_t>(x.size())}, mx::float32)));
    } catch (...) {
      failModel(std::current_exception(), "lỗi mô hình: ");
    }
  }
}

std::string mdxStartupLine(const std::string& path, const Mdx& model) {
  std::string engine = "MLX GPU";
  if (model.ane) engine = model.units == Mdx::kCpuAndGPU ? "Core ML GPU" : "Core ML Neural Engine";
  return "vora-mlx: mdx " + path + ", " + std::to_string(model.cfg.n) + " tầng, đoạn " +
         std::to_string(model.chunk) + " mẫu, mạng " + engine;
}

std::string roformerStartupLine(const std::string& path, int64_t depth, int64_t rowSize) {
  return "vora-mlx: roformer " + path + ", " + std::to_string(depth) + " khối, " +
         std::to_string(rowSize) + " phần tử/khung, GPU Metal";
}

std::string wav2vecStartupLine(const std::string& path, int64_t layers, int64_t dim, int64_t vocab,
                               const std::string& dtypeName) {
  return "vora-mlx: wav2vec " + path + ", " + std::to_string(layers) + " khối, dim " +
         std::to_string(dim) + ", " + std::to_string(vocab) + " lớp, " + dtypeName + ", GPU Metal";
}

}  // namespace vora
