#include <string>

#include "stream/fail.h"

// vora-coreml: the prediction loop is not part of this build yet; the program checks its
// command line and ends through its own failure path.
int main(int argc, char** argv) {
  vora::setFailPrefix(vora::kRunnerFailPrefix);
  vora::ignoreBrokenPipe();
  if (argc < 2) vora::fail("dùng: vora-coreml <model.mlpackage|.mlmodelc> [gpu|cpu|all]");
  vora::fail("mở model lỗi: chưa có trong bản dựng này");
}
