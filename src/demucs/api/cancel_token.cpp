/*
 * One mutex orders both calls, so isCancelled returns true once any thread's cancel has finished.
 */
#include "demucs/api/cancel_token.h"

namespace demucs {

bool DemucsCancelToken::isCancelled() const {
  std::lock_guard<std::mutex> guard(lock);
  return _isCancelled;
}

void DemucsCancelToken::cancel() {
  std::lock_guard<std::mutex> guard(lock);
  _isCancelled = true;
}

}  // namespace demucs
