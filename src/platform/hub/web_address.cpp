/*
 * Splits a web address into host and decoded path with libcurl's URL parser, holding the parser
 * handle in a unique_ptr so that every return releases it.
 */
#include "platform/hub/web_address.h"

#include <curl/curl.h>

#include <memory>

namespace vora::hub {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  // The string from curl_url_get belongs to the caller and needs curl_free, hence the copy first.
  curl_free(value);
  return text;
}

}  // namespace

std::optional<WebAddress> parseWebAddress(const std::string& text) {
  // c_str() would end at an embedded NUL, so the parser would judge only the text before it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // The flag admits schemes libcurl cannot transfer, so a result says nothing about the scheme.
  // Text without a scheme is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = urlPart(url.get(), CURLUPART_HOST, 0);
  if (!host || host->empty()) return std::nullopt;
  auto path = urlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  return WebAddress{*host, path.value_or("")};
}

}  // namespace vora::hub
