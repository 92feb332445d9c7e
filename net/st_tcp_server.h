#pragma once
// TCP listener: one accept coroutine per listener; every accepted socket becomes a connection
// object (derived from StHandler) built by the subclass in handleAccept.
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <string>

#include "net/io_event.h"
#include "net/st_handler.h"
#include "net/st_server.h"

class StTcpServer : public StServer {
public:
    StTcpServer();
    ~StTcpServer() override;

    // Sets up the listening socket (printing the numbered set-up lines) and starts the accept
    // coroutine. Empty text on success; the reason when a set-up step failed or the listener
    // already runs.
    virtual std::string start(const std::string& ip, uint16_t port);
    // Ends the accept coroutine and waits until it has closed the listening socket. Live
    // connections are not touched.
    virtual std::string stop();
    // Builds the connection for an accepted socket and stores it in *handler; leaves it null to
    // refuse (the socket is then closed). Only *handler counts, not the result.
    virtual int handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) = 0;
    virtual int handlePrepare(void* arg) = 0;
    virtual int handleInput(Brennavoltique::_tagIOEvent& ev) = 0;
    virtual int handleClose(Brennavoltique::_tagIOEvent& ev) = 0;
    virtual int handleOutput(Brennavoltique::_tagIOEvent& ev);

    std::string getIP() const { return bind_ip_; }
    uint16_t getPort() const { return port_; }
    // Connections whose coroutines run and whose receive coroutine has not ended yet.
    int64_t getSockCount();
    void increase();
    void decrease();
    bool wait() const { return running_; }
    void exit() { exited_ = true; }
    int setNodelay(st_netfd_t sock, bool on);

    // Body of the accept coroutine.
    void run_accept();

protected:
    bool running_ = true;
    bool exited_ = false;
    int64_t count_ = 0;
    st_mutex_t count_lock_;
    st_thread_t accept_thread_ = nullptr;
    st_netfd_t listen_sock_ = nullptr;
};

// Accept coroutine entry; the argument is the StTcpServer.
void* st_server_proc(void* server);
// Sets up one accepted connection: handler, host text, send then receive coroutine, count.
int st_handle_client(StTcpServer* server, st_netfd_t sock, const sockaddr_in& peer);
