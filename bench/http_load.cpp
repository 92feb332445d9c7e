// A keep-alive HTTP/1.1 GET load in one process (plain epoll), for the file-serving benchmark: N
// connections each ask for PATH, read the whole answer (Content-Length) with large reads, and ask
// again, for SECONDS. A connection the server closes is opened again.
//
//   http_load HOST PORT PATH CONNECTIONS SECONDS
//
// Prints one line: "requests <n> bytes <body bytes> errors <non-200 or broken> reconnects <n>".
//
// wrk and ab read 8 KiB at a time; on some virtual machines' loopback that alone caps a 1 MiB
// transfer at a few hundred KB/s, so their figures for large files measure the client, not the
// server. This client reads up to 256 KiB per call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadSize = 256 * 1024;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Conn {
  int fd = -1;
  std::string head;        // the answer's head while it is incomplete
  int64_t body_left = -1;  // body bytes still to come; -1 while reading the head
  bool ok = false;         // status 200
};

sockaddr_in g_addr;
std::string g_request;
int g_epoll = -1;
uint64_t g_requests = 0, g_bytes = 0, g_errors = 0, g_reconnects = 0;

bool open_conn(Conn& c) {
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&g_addr), sizeof(g_addr)) != 0) {
    close(c.fd);
    c.fd = -1;
    return false;
  }
  fcntl(c.fd, F_SETFL, O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  epoll_ctl(g_epoll, EPOLL_CTL_ADD, c.fd, &ev);
  c.head.clear();
  c.body_left = -1;
  return write(c.fd, g_request.data(), g_request.size()) == static_cast<ssize_t>(g_request.size());
}

void reopen(Conn& c) {
  epoll_ctl(g_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  ++g_reconnects;
  if (!open_conn(c)) ++g_errors;
}

// Takes bytes of the current answer; true when it completed.
bool take(Conn& c, const char* p, size_t n) {
  while (n > 0) {
    if (c.body_left < 0) {
      c.head.append(p, n);
      const size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      c.ok = c.head.compare(9, 3, "200") == 0;
      const size_t cl = c.head.find("Content-Length: ");
      c.body_left = cl != std::string::npos && cl < end ? atoll(c.head.c_str() + cl + 16) : 0;
      const size_t rest = c.head.size() - (end + 4);
      p = c.head.data() + end + 4;
      n = rest;
      std::string tail(p, n);
      c.head.clear();
      if (static_cast<int64_t>(tail.size()) >= c.body_left) {
        g_bytes += static_cast<uint64_t>(c.body_left);
        return true;
      }
      c.body_left -= static_cast<int64_t>(tail.size());
      g_bytes += tail.size();
      return false;
    }
    const size_t use = static_cast<size_t>(std::min<int64_t>(c.body_left, static_cast<int64_t>(n)));
    c.body_left -= static_cast<int64_t>(use);
    g_bytes += use;
    return c.body_left == 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: http_load HOST PORT PATH CONNECTIONS SECONDS\n");
    return 2;
  }
  const int port = atoi(argv[2]);
  const int n = atoi(argv[4]);
  const int seconds = atoi(argv[5]);
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, argv[1], &g_addr.sin_addr);
  g_request =
      std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] + "\r\n\r\n";
  g_epoll = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(n));
  for (Conn& c : conns)
    if (!open_conn(c)) ++g_errors;
  std::vector<char> buf(kReadSize);
  std::vector<epoll_event> events(static_cast<size_t>(n));
  const int64_t end = now_ms() + seconds * 1000LL;
  while (now_ms() < end) {
    const int k = epoll_wait(g_epoll, events.data(), n, 100);
    for (int i = 0; i < k; ++i) {
      Conn& c = *static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr);
      const ssize_t got = read(c.fd, buf.data(), buf.size());
      if (got <= 0) {
        // Closed by the server: fine between answers, an error inside one.
        if (c.body_left >= 0 || !c.head.empty()) ++g_errors;
        reopen(c);
        continue;
      }
      if (take(c, buf.data(), static_cast<size_t>(got))) {
        if (c.ok)
          ++g_requests;
        else
          ++g_errors;
        c.body_left = -1;
        if (write(c.fd, g_request.data(), g_request.size()) !=
            static_cast<ssize_t>(g_request.size()))
          reopen(c);
      }
    }
  }
  printf("requests %llu bytes %llu errors %llu reconnects %llu\n", (unsigned long long)g_requests,
         (unsigned long long)g_bytes, (unsigned long long)g_errors,
         (unsigned long long)g_reconnects);
  return 0;
}
