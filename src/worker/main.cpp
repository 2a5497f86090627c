/*
 * Runs the worker and reports an exception that escapes it through fail().
 */
#include <exception>
#include <string>

#include "stream/fail.h"
#include "worker/worker_start.h"

int main(int argc, char** argv) {
  try {
    vora::runWorker(argc, argv);
  } catch (const std::exception& e) {
    vora::fail(e.what());
  } catch (...) {
    vora::fail("lỗi không rõ");
  }
}
