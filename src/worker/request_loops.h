// The request loops of the "mdx", "roformer" and "wav2vec" modes. Each loop reads Float blocks
// from standard input, checks the count against the mode's rule, runs the model to completion
// and replies with one Float block, one request at a time, on the calling (main) thread.
// A loop never returns: the end of standard input between requests ends the process with
// status 0, every failure ends it through fail().
//
// The roformer and wav2vec loops take their model as a function, so that they do not depend
// on the model classes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mx/array.h"

namespace vora {

class Mdx;

// A model call of the array layer: array in, array out (evaluated by the loop).
using ArrayFunction = std::function<mx::array(const mx::array&)>;

// Requests of N interleaved stereo values (N even) through model.separate, with one progress
// line per progress fraction. Failures: "PCM stereo phải có số mẫu chẵn, nhận " + N for an odd
// N (before any model work), "tách lỗi: " + the error's text for a separation error.
[[noreturn]] void mdxLoop(Mdx& model);

// Requests of T rows of rowSize values (N a multiple of rowSize) through compiled on an array
// [1, T, rowSize]; the reply is the result's values, row-major, as float32. A row size of 0
// admits no request. Failure: "đầu vào " + N + " phần tử, không chia hết cho " + rowSize.
[[noreturn]] void roformerLoop(int64_t rowSize, const ArrayFunction& compiled);

// Requests of N mono samples through forward on an array [N]; the reply is the result's
// values, row-major, as float32.
[[noreturn]] void wav2vecLoop(const ArrayFunction& forward);

// Start-up lines (the path as the model folder's absolute path, no trailing "/").
std::string mdxStartupLine(const std::string& path, const Mdx& model);
std::string roformerStartupLine(const std::string& path, int64_t depth, int64_t rowSize);
std::string wav2vecStartupLine(const std::string& path, int64_t layers, int64_t dim, int64_t vocab,
                               const std::string& dtypeName);

}  // namespace vora
