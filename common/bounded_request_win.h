// The one WinINet request of both programs: opens the Internet handle, the
// connection and the request with the options of common/bounded_request.h,
// bounds every wait with the time-outs of common/request_bounds.h (set on the
// request before it is sent: Wine gives InternetOpenUrlA none of the Internet
// handle's time-outs), and reads the answer under a size bound. Each step
// reports a RequestFault; the handles close innermost first on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bounded_request.h"
#include "common/text.h"
#include "common/wininet_calls_win.h"

// The address split the way WinINet splits it; none when it is no HTTP(S) URL.
std::optional<RequestTarget> CrackHttpUrl(const Text& url);

struct RequestPlan {
  InternetAccess access;
  std::optional<RequestTarget> target;  // none: the address names no server
  const char* verb = "GET";
  RequestOptions options;
};

// A GET of url, split by CrackHttpUrl, with the Updater's options.
RequestPlan DownloadPlan(const InternetAccess& access, const Text& url);

// Takes the answer's blocks as they arrive.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // False when the block could not be kept: the read ends with kStore.
  virtual bool Take(std::string_view block) = 0;
};

// What a read that reports failure means. The Updater's requests end with
// kRead there; the main program's routine looks at the count alone (its
// contract: only a read that yields nothing ends the body), which under Wine
// keeps the bytes a read reports along with a time-out.
enum class FailedRead { kEndsTheAnswer, kCountOnly };

// Keeps the answer in memory.
class BytesSink final : public AnswerSink {
 public:
  bool Take(std::string_view block) override;
  Bytes bytes;
};

class BoundedRequest {
 public:
  explicit BoundedRequest(WinInetCalls& calls) : calls_(calls) {}

  // Opens the three handles and sets the plan's certificate tolerance and the
  // time-outs on the request.
  RequestFault Open(const RequestPlan& plan);
  // Sends the header text and, when body is given, that body (empty or not).
  RequestFault Send(const Text& headers, const Bytes* body);
  // Open, Send without a body, then kStatus unless the answer is 2xx.
  RequestFault GetSuccess(const RequestPlan& plan, const Text& headers);
  // The answer's status; 0 when the platform has none.
  int Status();
  // A numeric header query (HTTP_QUERY_FLAG_NUMBER in level); none when it failed.
  std::optional<uint32_t> QueryNumber(DWORD level);
  // A text query into a buffer of `capacity` bytes; none when it failed (also
  // when the text would not fit).
  std::optional<Text> QueryText(DWORD level, DWORD capacity);
  // Reads the answer block by block into sink, at most maxBytes of it.
  RequestFault ReadAnswer(DWORD blockSize, uint64_t maxBytes, AnswerSink& sink,
                          FailedRead failedRead = FailedRead::kEndsTheAnswer);
  // Closes request, connection and Internet handle, in that order.
  void Close();

 private:
  WinInetCalls& calls_;
  InternetHandle session_;
  InternetHandle connection_;
  InternetHandle request_;  // declared last: closed first
};
