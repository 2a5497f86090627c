#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vora::test {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the request target as sent, e.g. "/owner/name/resolve/main/a.json"
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce the body's length (Content-Length); without it the body ends with the connection.
  bool announceLength = true;
  // Send only this many body bytes, then close the connection (a broken-off transfer).
  std::optional<std::size_t> cutAfter;
};

// A plain HTTP/1.1 server on 127.0.0.1 with an ephemeral port, served by one background thread,
// one request per connection. The handler runs on that thread; HEAD answers carry the headers
// (and the Content-Length of the body) but no body. Every request is recorded.
class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const;

  // A 127.0.0.1 port on which nothing listens (bound, then released), for "server down" cases.
  static int unusedPort();

 private:
  void serve();
  void answer(int client);

  Handler handler_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace vora::test
