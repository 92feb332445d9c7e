#include "http/http_server.h"

#include <new>

#include "http/http_handler.h"
#include "http/http_session.h"
#include "net/local_address.h"
#include "net/net_result.h"
#include "runtime/output_budget.h"
#include "runtime/rtmp_config.h"
#include "runtime/str_utils.h"

CHttpServer::CHttpServer() { setName("http server"); }

CHttpServer::~CHttpServer() {
  if (watch_started_) watch_.stop();
}

std::string CHttpServer::start(const std::string& ip, uint16_t port) {
  std::string why = StTcpServer::start(ip, port);
  if (!why.empty()) return why;
  if (!watch_started_) {
    watch_.setSink(Brennavoltique::ITaskSink(this, watch_proc));
    watch_started_ = watch_.start() == 0;
  }
  return std::string();
}

std::string CHttpServer::start(const std::string& ip, uint16_t port, uint32_t) {
  return start(ip, port);
}

std::string CHttpServer::stop() {
  if (watch_started_) watch_.stop();
  watch_started_ = false;
  return StTcpServer::stop();
}

int CHttpServer::handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) {
  // While buffers cannot grow, one more connection would only fail later and take memory with it.
  if (RTMPConfig::mMaxMemory) return net_result::kNoMemory;
  HTTPSession* session = new (std::nothrow) HTTPSession(sock, this, ssl);
  if (session == nullptr) return net_result::kNoMemory;
  session->set_host(Brennavoltique::addr_str(peer));
  *handler = session;
  return 0;
}

int CHttpServer::handlePrepare(void*) { return 0; }

int CHttpServer::handleInput(Brennavoltique::_tagIOEvent& ev) {
  StHandler* h = reinterpret_cast<StHandler*>(ev.handler);
  return h != nullptr ? h->handleInput(ev) : -1;
}

int CHttpServer::handleClose(Brennavoltique::_tagIOEvent& ev) {
  StHandler* h = reinterpret_cast<StHandler*>(ev.handler);
  if (h != nullptr) {
    h->close();
    delete h;
  }
  return 0;
}

void CHttpServer::attach(HTTPHandler* handler) {
  handler->watch_prev = nullptr;
  handler->watch_next = first_;
  if (first_ != nullptr) first_->watch_prev = handler;
  first_ = handler;
  ++watched_;
}

void CHttpServer::detach(HTTPHandler* handler) {
  if (handler->watch_prev != nullptr)
    handler->watch_prev->watch_next = handler->watch_next;
  else if (first_ == handler)
    first_ = handler->watch_next;
  else
    return;  // not listed here
  if (handler->watch_next != nullptr) handler->watch_next->watch_prev = handler->watch_prev;
  handler->watch_prev = handler->watch_next = nullptr;
  --watched_;
}

void CHttpServer::watch_round(st_utime_t now) {
  for (HTTPHandler* h = first_; h != nullptr; h = h->watch_next) h->end_by_watch(h->watch(now));
  OutputAccount::sweep();
  HTTPHandler::partial_requests().sweep();
  CTcpHandler::tls_handshakes().sweep();
}

int CHttpServer::watch_proc(long, void* self, std::function<int()>& running) {
  CHttpServer* server = static_cast<CHttpServer*>(self);
  while (running()) {
    sleep_ms(kWatchPeriodMs);
    if (!running()) break;
    server->watch_round(st_utime());
  }
  return 0;
}
