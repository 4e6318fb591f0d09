/*
 * Serves HTTP on a loopback port from one background thread, so that tests can check what a client
 * uploads. The constructor opens the listening socket before it starts the thread; serve() then
 * takes one connection at a time and hands it to handle(), which reads a request, records it under
 * mutex_ and sends the fixed answer. Test threads read the record through requests() or block in
 * wait_for_requests(), which handle() wakes. Socket waits are cut into short polls so that the
 * thread notices stopping_, which the destructor sets before it joins.
 */
#include "support/upload_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "korvalith/util/text.hpp"
#include "support/refused_port.hpp"

namespace korvalith::test {

namespace {

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to 100 ms for the descriptor to be readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give false; the callers then loop and look at
  // stopping_ again.
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

UploadServer::UploadServer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

UploadServer::~UploadServer() {
  // The order matters: the flag ends the loops, the join waits for them, and the listener is
  // closed once the thread no longer polls it.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string UploadServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<UploadServer::Request> UploadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool UploadServer::wait_for_requests(std::size_t n, double timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so requests recorded earlier count too; false
  // means that fewer than n had come when the time ran out.
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                           [&] { return requests_.size() >= n; });
}

void UploadServer::serve() {
  while (!stopping_) {
    if (!readable(listen_fd_)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void UploadServer::handle(int fd) {
  std::string data;
  char buffer[65536];
  // Appends one chunk to data; false means the peer closed, the read failed or the server is
  // stopping.
  auto read_more = [&]() -> bool {
    while (!stopping_) {
      if (!readable(fd)) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };

  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  Request request;
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t space1 = request_line.find(' ');
  const std::size_t space2 = request_line.find(' ', space1 + 1);
  request.method = request_line.substr(0, space1);
  request.target = request_line.substr(space1 + 1, space2 - space1 - 1);
  std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    std::size_t end = head.find("\r\n", position);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(position, end - position);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Lower-case names let lookups ignore the sender's spelling; a repeated header keeps its
      // last value.
      request.headers[ascii_lower(line.substr(0, colon))] = value;
    }
    position = end + 2;
  }
  const std::size_t length =
      request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
  const std::size_t body_start = header_end + 4;
  // With header_end 100 and a length of 20, the body starts at 104 and reading goes on until 124
  // bytes are there. A request cut short is not recorded.
  while (data.size() < body_start + length) {
    if (!read_more()) return;
  }
  request.body = data.substr(body_start, length);
  {
    // Recorded before the answer goes out, so a client that has its reply finds its request in
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();

  if (answer_.silent) {
    while (!stopping_) readable(fd);
    return;
  }
  const std::string reply =
      "HTTP/1.1 " + std::to_string(answer_.status) +
      " Answer\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(answer_.body.size()) + "\r\n\r\n" + answer_.body;
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::optional<std::string> UploadServer::form_field(const Request& request, const std::string& name) {
  auto type = request.headers.find("content-type");
  if (type == request.headers.end()) return std::nullopt;
  const std::size_t at = type->second.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string boundary = type->second.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  std::size_t position = request.body.find(delimiter);
  while (position != std::string::npos) {
    const std::size_t part_start = position + delimiter.size() + 2;  // past "\r\n"
    // Looking for the line break together with the delimiter keeps that break out of the part's
    // content. After the closing delimiter nothing more is found, which ends the loop.
    const std::size_t next = request.body.find("\r\n" + delimiter, part_start);
    if (next == std::string::npos) break;
    const std::string part = request.body.substr(part_start, next - part_start);
    const std::size_t headers_end = part.find("\r\n\r\n");
    if (headers_end != std::string::npos) {
      const std::string headers = part.substr(0, headers_end);
      if (headers.find("name=\"" + name + "\"") != std::string::npos) return part.substr(headers_end + 4);
    }
    // Skips the line break, so position is at the start of a delimiter again, as on entry to the
    // loop.
    position = next + 2;
  }
  return std::nullopt;
}

int closed_loopback_port() { return test::RefusedPort().port(); }

}  // namespace korvalith::test
