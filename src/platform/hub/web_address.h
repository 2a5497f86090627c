#pragma once

#include <optional>
#include <string>

namespace vora::hub {

// The parts of an absolute web address that identify a repository page.
struct WebAddress {
  std::string host;  // as written in the address (letter case kept)
  std::string path;  // percent-decoded, e.g. "/owner/name/tree/main"
};

// Parses an absolute URL strictly (no white space or other characters that a URL may not hold).
// Returns nothing when the text is not such a URL or has no host. Thread-safe.
std::optional<WebAddress> parseWebAddress(const std::string& text);

}  // namespace vora::hub
