#include "demucs/api/separation_parameters.h"

#include "demucs/api/demucs_error.h"

namespace demucs {

DemucsSeparationParameters DemucsSeparationParameters::validated() const {
  if (shifts < 0) throw DemucsError::invalidParameter("shifts must be >= 0");
  // Written as a positive range test so that NaN fails it.
  if (!(overlap >= 0.0f && overlap < 1.0f)) {
    throw DemucsError::invalidParameter("overlap must be in [0, 1)");
  }
  if (segmentSeconds && !(*segmentSeconds > 0.0)) {
    throw DemucsError::invalidParameter("segmentSeconds must be > 0 when provided");
  }
  if (batchSize < 1) throw DemucsError::invalidParameter("batchSize must be > 0");
  return *this;
}

}  // namespace demucs
