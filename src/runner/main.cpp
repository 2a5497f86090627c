// vora-coreml: runs one model over the stream protocol (see runner/runner.h).
#include <exception>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "stream/fail.h"

int main(int argc, char** argv) {
  vora::setFailPrefix(vora::kRunnerFailPrefix);
  vora::ignoreBrokenPipe();
  try {
    vora::runner::runRunner(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    vora::fail(e.what());
  } catch (...) {
    vora::fail("lỗi không rõ");
  }
}
