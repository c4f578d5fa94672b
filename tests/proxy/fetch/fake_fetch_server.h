// A fetch server that answers from a script and records every POST, and
// the leg to it: shared by the fetch client's and the session's tests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "package/proxy/fetch/fetch_protocol.h"
#include "package/proxy/fetch/upstream.h"
#include "package/proxy/host/config.h"
#include "package/proxy/http/uri.h"

namespace proxy::fake {

// One answer of the fake fetch server.
struct Answer {
  UpResult begin = UpResult::kOk;
  UpResult write = UpResult::kOk;
  UpResult head = UpResult::kOk;
  OuterHead outer{200, std::string(kEnvelopeContentType), ""};
  std::vector<std::string> pieces;  // the response body, one piece per read
  UpResult end = UpResult::kOk;     // after the pieces: kOk reads as the end of the body
};

// What the fetch server saw of one request.
struct Post {
  std::string bytes;  // the whole POST body: envelope head, request body, MAC
  uint64_t total = 0;
  bool resendable = false;
  int finished = -1;  // -1 not finished, 0 Finish(false), 1 Finish(true)
};

struct FetchServer {
  std::deque<Answer> answers;
  std::vector<Post> posts;
  int legs = 0;  // legs opened to it
};

class Upstream final : public proxy::Upstream {
 public:
  explicit Upstream(FetchServer& server) : server_(server) {}
  UpResult Begin(std::string_view first, uint64_t total, bool resendable) override {
    answer_ = server_.answers.empty() ? Answer{} : server_.answers.front();
    if (!server_.answers.empty()) server_.answers.pop_front();
    server_.posts.push_back(Post{std::string(first), total, resendable, -1});
    piece_ = 0;
    error_ = "scripted Begin failure";
    return answer_.begin;
  }
  UpResult Write(const char* p, size_t n) override {
    error_ = "scripted Write failure";
    if (answer_.write != UpResult::kOk) return answer_.write;
    server_.posts.back().bytes.append(p, n);
    return UpResult::kOk;
  }
  UpResult ReceiveHead(OuterHead& head) override {
    error_ = "scripted head failure";
    head = answer_.outer;
    return answer_.head;
  }
  UpResult Read(const char*& p, size_t& n) override {
    n = 0;
    if (piece_ < answer_.pieces.size()) {
      const std::string& piece = answer_.pieces[piece_++];
      p = piece.data();
      n = piece.size();
      return UpResult::kOk;
    }
    error_ = "scripted read failure";
    return answer_.end;
  }
  void Finish(bool reusable) override { server_.posts.back().finished = reusable ? 1 : 0; }
  const std::string& Error() const override { return error_; }

 private:
  FetchServer& server_;
  Answer answer_;
  size_t piece_ = 0;
  std::string error_;
};

// The settings of a proxy whose channel is the fake fetch server.
inline ProxyConfig Config(const std::string& password = "") {
  ProxyConfig c;
  c.fetchServer = "http://fetch.example/index.php";
  c.fetchServerValid = ParseAbsoluteUrl(c.fetchServer, c.fetchUrl);
  c.password = password;
  return c;
}

}  // namespace proxy::fake
