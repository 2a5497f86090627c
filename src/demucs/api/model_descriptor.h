// DemucsModelDescriptor: what is known about a model before its files are read, an immutable
// value. Built by the registry for its entries and by model loading from a configuration; the
// constructor checks nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace demucs {

class DemucsModelDescriptor {
 public:
  DemucsModelDescriptor(std::string name, std::vector<std::string> sourceNames, int64_t sampleRate,
                        int64_t audioChannels, double defaultSegmentSeconds)
      : name_(std::move(name)), sourceNames_(std::move(sourceNames)), sampleRate_(sampleRate),
        audioChannels_(audioChannels), defaultSegmentSeconds_(defaultSegmentSeconds) {}

  const std::string& name() const noexcept { return name_; }
  // Stem names in the order in which the model's output holds them.
  const std::vector<std::string>& sourceNames() const noexcept { return sourceNames_; }
  int64_t sampleRate() const noexcept { return sampleRate_; }
  int64_t audioChannels() const noexcept { return audioChannels_; }
  // Seconds of audio per segment when the caller sets no segment length.
  double defaultSegmentSeconds() const noexcept { return defaultSegmentSeconds_; }

  friend bool operator==(const DemucsModelDescriptor&, const DemucsModelDescriptor&) = default;

 private:
  std::string name_;
  std::vector<std::string> sourceNames_;
  int64_t sampleRate_;
  int64_t audioChannels_;
  double defaultSegmentSeconds_;
};

}  // namespace demucs
