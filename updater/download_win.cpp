#include "updater/download.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <string>

#include "common/bounded_request_win.h"
#include "common/file_write_win.h"
#include "common/handles_win.h"
#include "common/log_win.h"
#include "common/request_bounds.h"
#include "updater/download_rules.h"

namespace {

constexpr DWORD kLengthQuery = HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER;
constexpr DWORD kEncodingCapacity = 255;

// The message for a request that did not give the program.
const char* RequestFailureMessage(RequestFault fault) {
  switch (fault) {
    case RequestFault::kOpenSession: return kConnectError;
    case RequestFault::kUnusableUrl:
    case RequestFault::kConnect:
    case RequestFault::kOpenRequest:
    case RequestFault::kSend:
    case RequestFault::kStatus: return kOpenUrlError;
    case RequestFault::kNone:
    case RequestFault::kRead:
    case RequestFault::kTooLarge:
    case RequestFault::kStore: break;
  }
  return kReadError;
}

int Fail(UpdaterView& view, const char* message) {
  view.ShowMessage(message);
  return -1;
}

int FailRequest(UpdaterView& view, RequestFault fault) {
  LogLine("Corvalen Updater", ConcatText("the download failed: ", RequestFaultName(fault)));
  return Fail(view, RequestFailureMessage(fault));
}

// Writes each block to the local file as it arrives, with the bar following,
// and keeps the first two bytes for the executable's mark.
class ReleaseFileSink final : public AnswerSink {
 public:
  ReleaseFileSink(HANDLE file, UpdaterView& view, int32_t announced)
      : file_(file), view_(view), announced_(announced) {}

  bool Take(std::string_view block) override {
    if (head_.size() < 2) head_.append(block.substr(0, 2 - head_.size()));
    if (!WriteAllBytes(file_, block.data(), block.size())) return false;
    received_ += static_cast<int64_t>(block.size());
    ShowDownloadProgress(view_, announced_, static_cast<int32_t>(received_));
    return true;
  }
  int64_t received() const { return received_; }
  const Text& head() const { return head_; }

 private:
  HANDLE file_;
  UpdaterView& view_;
  int32_t announced_;
  int64_t received_ = 0;
  Text head_;
};

// A new agent name each run; the system's proxy settings.
InternetAccess ReleaseAccess(WinInetCalls& calls) {
  DWORD connection = 0;
  calls.ConnectedState(&connection, 0);  // only the flags matter
  const bool systemProxy = BitAnd(static_cast<int32_t>(connection), INTERNET_CONNECTION_PROXY) != 0;
  return DownloadAccess("Agent" + std::to_string(GetTickMs()), systemProxy);
}

}  // namespace

const char* const kDownloadHeaders =
    "Accept: */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

int32_t GetTickMs() { return static_cast<int32_t>(GetTickCount()); }

void ShowDownloadProgress(UpdaterView& view, int32_t announced, int32_t received) {
  view.SetProgressPosition(ProgressPosition(announced, received));
}

int DownloadToFileThrough(WinInetCalls& calls, const Text& url, const Text& localName, UpdaterView& view,
                          uint64_t maxBytes) {
  // An error page is no program: judged before the local file is touched.
  BoundedRequest request(calls);
  RequestFault fault = request.GetSuccess(DownloadPlan(ReleaseAccess(calls), url), kDownloadHeaders);
  if (fault != RequestFault::kNone) return FailRequest(view, fault);

  // Nobody else writes the file while it arrives.
  FileHandle file(CreateFileA(localName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(view, kOpenLocalFileError);

  const int32_t announced = static_cast<int32_t>(request.QueryNumber(kLengthQuery).value_or(0));
  // The body is stored as it arrives; a compressed one would not be the program.
  if (!IsPlainEncoding(request.QueryText(HTTP_QUERY_CONTENT_ENCODING, kEncodingCapacity).value_or(Text())))
    return Fail(view, kReadError);

  ReleaseFileSink sink(file.Get(), view, announced);
  fault = request.ReadAnswer(kDownloadBlockSize, maxBytes, sink);
  if (fault != RequestFault::kNone) return FailRequest(view, fault);
  // A connection that ended early, or a body that is no executable, replaces nothing.
  if (announced > 0 && sink.received() < announced) return Fail(view, kReadError);
  if (!StartsAsExecutable(sink.head())) return Fail(view, kReadError);
  return 0;
}

int DownloadToFile(const Text& url, const Text& localName, UpdaterView& view) {
  return DownloadToFileThrough(SystemWinInet(), url, localName, view, kMaxReleaseBytes);
}
