// HTTPSession: the recordings listing, the statistics API and the web files. Not served yet: each
// route answers as for a missing file.
#include "http/http_package.h"
#include "http/http_session.h"

int HTTPSession::handle_vod(std::string&, std::string&, CHttpPackage&) {
  send_failed("404", "Not Found");
  return 0;
}

int HTTPSession::handle_api(std::string&, std::string&, CHttpPackage&) {
  send_failed("404", "Not Found");
  return 0;
}

int HTTPSession::handle_web(std::string&, std::string&, CHttpPackage&) {
  send_failed("404", "Not found");
  return 0;
}

// Nothing queues a listing yet (handle_vod answers at once); a queued session gets "Not Found".
void HTTPSession::send_listing() { send_failed("404", "Not Found"); }
