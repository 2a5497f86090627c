/*
 * Runs HEAD and GET requests on one reusable libcurl handle and turns failures into HubError. Both
 * requests start from setCommonOptions, add their own options and callbacks, and block in
 * curl_easy_perform while libcurl feeds header lines to collectHeader or body bytes to
 * writeToFile. The callbacks reach their state through pointers to locals of the calling method.
 * Successive calls share the handle and its error buffer, so each call resets both first.
 */
#include "platform/hub/hub_http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/hub/hub_error.h"

namespace vora::hub {
namespace {

// Global set-up is not thread-safe in every libcurl build, so call_once makes concurrent HubHttp
// constructors wait for a single initialization.
void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<HubHttp::Head*>(user);
  const std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    head->headers.clear();  // a new answer starts (after an interim one)
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    head->headers[lowerAscii(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  return size * count;
}

struct FileSink {
  int fd;
  std::uint64_t written = 0;
  int writeErrno = 0;
};

// Loops because write may accept only part of the buffer: of 16384 bytes it might take 4096, and
// the next pass continues at offset 4096. The byte count grows only once the whole buffer is
// written.
std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  std::size_t total = size * count;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->writeErrno = errno;
      return 0;  // makes the transfer fail with a write error
    }
    done += static_cast<std::size_t>(n);
  }
  sink->written += total;
  return total;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// Defined here so that hub_http.h needs no libcurl header. The buffer sits beside the handle
// because libcurl keeps a pointer to it between calls.
struct HubHttp::Handle {
  CURL* curl = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

std::optional<std::string> HubHttp::Head::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HubHttp::HubHttp() : handle_(std::make_unique<Handle>()) {
  globalInitOnce();
  handle_->curl = curl_easy_init();
  // The destructor does not run when a constructor throws, but there is no session to clean up
  // here and handle_ releases the Handle itself.
  if (handle_->curl == nullptr) throw HubError("Cannot start an HTTP session");
}

HubHttp::~HubHttp() { curl_easy_cleanup(handle_->curl); }

namespace {

void setCommonOptions(CURL* curl, const std::string& url, char* errorBuffer) {
  // Drops the options of the previous call, such as the HEAD mode and the pointer to a local that
  // no longer exists, while open connections stay available for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process when
  // several threads run transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, HubHttp::connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, HubHttp::lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, HubHttp::lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vora/1");
  // libcurl may fail without filling the buffer; emptying it keeps transferFailure from reporting
  // the text of an earlier call.
  errorBuffer[0] = '\0';
}

std::string transferFailure(CURLcode code, const char* errorBuffer) {
  return errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

HubHttp::Head HubHttp::head(const std::string& url) {
  CURL* curl = handle_->curl;
  Head head;
  setCommonOptions(curl, url, handle_->errorBuffer);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  const CURLcode code = curl_easy_perform(curl);
  // Only transport failures throw here. A 404 or a redirect is a completed transfer, and its
  // status goes back to the caller to judge.
  if (code != CURLE_OK) {
    throw HubError("Cannot reach " + url + ": " + transferFailure(code, handle_->errorBuffer));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
  return head;
}

std::uint64_t HubHttp::download(const std::string& url, int fd) {
  CURL* curl = handle_->curl;
  FileSink sink{fd};
  setCommonOptions(curl, url, handle_->errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // no error page ends up in the file
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  // With CURLOPT_FAILONERROR, statuses of 400 and above arrive as this code, so the number has to
  // be fetched separately for the message.
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    throw HubError("HTTP " + std::to_string(status) + " downloading " + url);
  }
  // The errno saved by writeToFile names the real cause, such as a full disk, where libcurl knows
  // only that the callback refused data.
  if (code == CURLE_WRITE_ERROR && sink.writeErrno != 0) {
    throw HubError("Cannot write the download of " + url + ": " + std::strerror(sink.writeErrno));
  }
  if (code != CURLE_OK) {
    throw HubError("Download of " + url + " failed: " + transferFailure(code, handle_->errorBuffer));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Catches answers below 400 that are not the file, such as a 204, which libcurl reports as
  // success.
  if (status != 200) {
    throw HubError("HTTP " + std::to_string(status) + " downloading " + url);
  }
  return sink.written;
}

std::string percentEncode(const std::string& text, bool keepSlash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 would be negative as a signed char and c >> 4
  // would index before the table. Here 0xC3 gives 12 and 3, hence "%C3", and a space gives "%20".
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vora::hub
