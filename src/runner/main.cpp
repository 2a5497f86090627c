// vora-coreml: runs one model over the stream protocol (see runner/runner.h).
#include <malloc.h>

#include <exception>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "stream/fail.h"

int main(int argc, char** argv) {
  vora::setFailPrefix(vora::kRunnerFailPrefix);
  vora::ignoreBrokenPipe();
  // Keep freed request-size buffers in the heap instead of returning them to the system after
  // every request, which would fault every page in again for the next one.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  try {
    vora::runner::runRunner(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    vora::fail(e.what());
  } catch (...) {
    vora::fail("lỗi không rõ");
  }
}
