// The parts of TestServer that are the same wherever the server runs.
#include "tests/support/test_server.h"

namespace freshen::testing {

// Shorthand for Handle with a Body reply, so a later Respond or Handle on the same path replaces
// it.
void TestServer::Respond(const std::string& path, const std::string& body, int status) {
  Handle(path, Body(body, status));
}

// Reduces Seen() to each request's target and keeps arrival order; each call takes a fresh copy of
// the record.
std::vector<std::string> TestServer::Requests() const {
  std::vector<std::string> targets;
  for (const SeenRequest& request : Seen()) targets.push_back(request.target);
  return targets;
}

// Counts by path only. Each target is cut at its first '?', so "/a?x=1" and "/a" both count for
// "/a", but "/a/" does not. When a target has no '?', find returns npos and substr keeps the whole
// target.
int TestServer::Count(const std::string& path) const {
  int count = 0;
  for (const std::string& request : Requests()) {
    if (request.substr(0, request.find('?')) == path) ++count;
  }
  return count;
}

// Most of the ready-made replies below start from this reply and then change only the kind and
// that kind's own fields.
TestServer::Handler TestServer::Body(std::string body, int status) {
  ServerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// The body names the status. For example, Status(503) sends "error page 503" with status 503, so a
// test can tell which error page the client got.
TestServer::Handler TestServer::Status(int status) { return Body("error page " + std::to_string(status), status); }

TestServer::Handler TestServer::DropAfter(std::string body, size_t sentBytes) {
  ServerReply reply = Body(std::move(body));
  reply.kind = ServerReply::Kind::kDropAfter;
  reply.sentBytes = sentBytes;
  return reply;
}

TestServer::Handler TestServer::Chunked(std::string body) {
  ServerReply reply = Body(std::move(body));
  reply.kind = ServerReply::Kind::kChunked;
  return reply;
}

// Built without Body, so status and body keep ServerReply's defaults and only the kind and
// location are set.
TestServer::Handler TestServer::Redirect(std::string location) {
  ServerReply reply;
  reply.kind = ServerReply::Kind::kRedirect;
  reply.location = std::move(location);
  return reply;
}

TestServer::Handler TestServer::Trickle(std::string body, size_t piece, std::chrono::milliseconds pause) {
  ServerReply reply = Body(std::move(body));
  reply.kind = ServerReply::Kind::kTrickle;
  reply.piece = piece;
  reply.pause = pause;
  return reply;
}

// Like Redirect, only the kind is set; every other field keeps ServerReply's default.
TestServer::Handler TestServer::Stall() {
  ServerReply reply;
  reply.kind = ServerReply::Kind::kStall;
  return reply;
}

TestServer::Handler TestServer::RangedFile(std::string body, std::string etag, std::string lastModified) {
  ServerReply reply = Body(std::move(body));
  reply.kind = ServerReply::Kind::kRangedFile;
  reply.etag = std::move(etag);
  reply.lastModified = std::move(lastModified);
  return reply;
}

}  // namespace freshen::testing
