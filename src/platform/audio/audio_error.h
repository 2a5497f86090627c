#pragma once
// The error of the audio file services: a failure of FFmpeg's libraries (a file that cannot be
// opened, decoded, created, encoded or written), described in one line that carries FFmpeg's
// own message.

#include <stdexcept>
#include <string>

namespace vora::audio {

class AudioError : public std::runtime_error {
public:
    explicit AudioError(const std::string& description) : std::runtime_error(description) {}
    // The one-line description, as a caller shows it to a person.
    std::string description() const { return what(); }
};

}  // namespace vora::audio
