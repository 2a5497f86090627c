/*
 * Runs a small blocking HTTP server on one background thread. The constructor opens the listening
 * socket and a wake pipe, then starts serve(), which polls both and answers one connection at a
 * time. The destructor writes to the pipe to end that loop. Only the request log is shared under
 * the mutex, and a slow handler holds up later connections.
 */
#include "support/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vora::test {
namespace {

int listenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to do
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenOnLoopback(&port_);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because serve() uses the socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(wakePipe_[1], &byte, 1);
  // Joining before the closes keeps the thread from polling closed descriptors; a request being
  // answered is finished first.
  thread_.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

std::vector<HttpRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LocalHttpServer::unusedPort() {
  int port = 0;
  ::close(listenOnLoopback(&port));
  return port;
}

void LocalHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so shutdown wins over connections still waiting.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void LocalHttpServer::answer(int client) {
  timeval timeout{5, 0};  // a silent client must not stall the server forever
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the headers, however the bytes are split; a request body
  // is not interpreted.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  const auto lineEnd = head.find("\r\n");
  const auto firstSpace = head.find(' ');
  const auto secondSpace = head.find(' ', firstSpace + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6 and the line ends at 15, giving method "GET"
  // and target "/a".
  if (firstSpace == std::string::npos || secondSpace == std::string::npos || secondSpace > lineEnd) return;
  request.method = head.substr(0, firstSpace);
  request.target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  {
    // Released before the handler runs, so a handler may itself call requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  const HttpReply reply = handler_(request);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // Announces the full body size even when cutAfter sends less, which is how the client can notice
  // the missing bytes.
  if (reply.announceLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  sendAll(client, out.data(), out.size());
  if (request.method != "HEAD") {
    const std::size_t bodyBytes = reply.cutAfter ? std::min(*reply.cutAfter, reply.body.size()) : reply.body.size();
    sendAll(client, reply.body.data(), bodyBytes);
  }
  ::shutdown(client, SHUT_WR);
}

}  // namespace vora::test
