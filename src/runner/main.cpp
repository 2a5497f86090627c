// vora-coreml: runs one model over the stream protocol (see runner/runner.h).
#include <fcntl.h>
#include <malloc.h>

#include <exception>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "stream/fail.h"

int main(int argc, char** argv) {
  vora::setFailPrefix(vora::kRunnerFailPrefix);
  vora::ignoreBrokenPipe();
  // Requests and replies are whole blocks of hundreds of kilobytes: pipes that hold a block let
  // the parent write the next request and read the last reply without waiting on this process
  // at every 64 KiB. Not a pipe, or a size the system refuses: the call fails and nothing changes.
  for (int fd : {0, 1}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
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
