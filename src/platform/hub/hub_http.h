#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vora::hub {

// The hub client's HTTP transfers over libcurl. TLS peer and host verification stay on; only http
// and https are spoken, also after redirects. Each transfer gives up when connecting takes longer
// than connectTimeoutSeconds or when fewer than lowSpeedBytes per second arrive for
// lowSpeedSeconds; there is no limit on the total duration, so a large file on a slow but
// moving line completes. One instance serves one thread; it keeps its connection open between
// calls for reuse and closes it on destruction.
class HubHttp {
 public:
  static constexpr long connectTimeoutSeconds = 20;
  static constexpr long lowSpeedBytes = 1;
  static constexpr long lowSpeedSeconds = 60;

  struct Head {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the last value wins
    std::optional<std::string> header(const std::string& lowerName) const;
  };

  HubHttp();
  ~HubHttp();
  HubHttp(const HubHttp&) = delete;
  HubHttp& operator=(const HubHttp&) = delete;

  // A HEAD request that does not follow redirects, so that the metadata headers of the first
  // answer are seen. Throws HubError when no HTTP answer arrives.
  Head head(const std::string& url);

  // A GET request that follows redirects and appends the body to the open file `fd` (not owned).
  // Returns the number of bytes written. Throws HubError when the transfer fails or breaks off
  // (including a body shorter than its announced length) or when the final status is not 200.
  std::uint64_t download(const std::string& url, int fd);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Percent-encodes everything but ASCII letters, digits and "-._~"; "/" is kept when keepSlash.
std::string percentEncode(const std::string& text, bool keepSlash);

}  // namespace vora::hub
