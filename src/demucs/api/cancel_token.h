// DemucsCancelToken: a cancellation flag shared by a caller and a running separation.
//
// Share it through std::shared_ptr. Any thread may call cancel() or isCancelled() at any time;
// both take the token's lock for the single read or write. Once set the flag stays set. The
// engine reads it only at its checkpoints, where a set flag becomes DemucsError::cancelled; a
// model call already running is not interrupted.
#pragma once

#include <mutex>

namespace demucs {

class DemucsCancelToken {
 public:
  DemucsCancelToken() = default;
  DemucsCancelToken(const DemucsCancelToken&) = delete;
  DemucsCancelToken& operator=(const DemucsCancelToken&) = delete;

  bool isCancelled() const;
  // Sets the flag; idempotent.
  void cancel();

 private:
  bool _isCancelled = false;
  mutable std::mutex lock;
};

}  // namespace demucs
