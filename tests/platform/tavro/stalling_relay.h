// A TCP relay on loopback between a test and its nats-server that can stop
// passing bytes on without closing anything, as a partitioned link does,
// and start again. Each accepted connection gets one to the server and a
// thread that copies both ways.
#ifndef TESTS_PLATFORM_TAVRO_STALLING_RELAY_H
#define TESTS_PLATFORM_TAVRO_STALLING_RELAY_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

class StallingRelay {
 public:
  // Listens on a free loopback port; relays to server_port.
  explicit StallingRelay(int server_port) : server_port_(server_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        listen(listen_fd_, 16) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StallingRelay() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();  // then nothing adds to copiers_
    for (auto &t : copiers_) t.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  void stall(bool on) { stalled_ = on; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(server_port_);
      if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      copiers_.emplace_back([this, client, server] { copy_loop(client, server); });
    }
  }
  // While stalled nothing is read, so what is sent waits in the buffers.
  void copy_loop(int a, int b) {
    char buf[65536];
    while (!stop_) {
      if (stalled_) {
        usleep(10000);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        ended = n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (ended) break;
    }
    close(a);
    close(b);
  }

  int server_port_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::thread acceptor_;
  std::vector<std::thread> copiers_;  // added to by the acceptor alone
};

#endif
