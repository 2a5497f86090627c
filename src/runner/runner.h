// The model runner program: loads one model (compiling a package once into the sibling
// ".mlmodelc" cache) and answers each Float block on standard input with one prediction.
//
// Runs on the calling thread, which must be the program's only one. Never returns: it ends the
// process with status 0 when standard input ends before a request's count, and through fail()
// (prefix "vora-coreml: ") on every failure. The caller sets the failure prefix first.
#pragma once

#include <string>
#include <vector>

namespace vora::runner {

// `args` is the whole command line, program name first.
[[noreturn]] void runRunner(const std::vector<std::string>& args);

}  // namespace vora::runner
