#include "updater/verify_download_win.h"

#include <windows.h>
#include <wininet.h>

#include "common/file_version_win.h"
#include "common/freshness_record_win.h"
#include "common/internet_handle_win.h"
#include "common/log_win.h"
#include "common/platform.h"
#include "updater/bounded_request_win.h"

namespace {

constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;

void Log(const char* what) { LogLine("Corvalen Updater", what); }

}  // namespace

Bytes FetchSignatureFile(const Text& url) {
  WinInetHandle session(InternetOpenA("Corvalen Updater", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session) return {};
  // Bounded like the download itself: a silent server is a failure.
  const OpenedUrl opened = OpenUrlBounded(session.Get(), url, {}, kRequestFlags);
  if (!opened) return {};
  const WinInetHandle& request = opened.request;
  DWORD status = 0, size = sizeof(status);
  if (!HttpQueryInfoA(request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) ||
      status < 200 || status > 299)
    return {};
  Bytes body;
  char buffer[1024];
  for (;;) {
    DWORD count = 0;
    if (!InternetReadFile(request.Get(), buffer, sizeof(buffer), &count)) return {};
    if (count == 0) break;
    body.append(buffer, count);
    if (body.size() > kMaxSignatureFileSize) break;  // refused by the check, no need to read on
  }
  return body;
}

ReleaseCheck VerifyDownload(const Bytes& image, const Text& newExePath, const Text& signatureUrl,
                            const Text& targetPath, const ReleaseKey& key) {
  const Bytes signatureFile = FetchSignatureFile(signatureUrl);
  const ReleaseNumber own = FileReleaseNumber(newExePath).value_or(ReleaseNumber{});
  const ReleaseNumber installed = FileReleaseNumber(targetPath).value_or(ReleaseNumber{});
  // The same freshness the offer of the main program required: an expired or
  // replayed older signature fetched here is refused too.
  const FreshnessBar bar = UserFreshnessRecord().Bar(SignedKind::kRelease);
  const ReleaseCheck check = CheckRelease(image, signatureFile, key, own, installed, bar);
  if (check != ReleaseCheck::kVerified)
    Log(ConcatText("the downloaded program was refused: ", ReleaseCheckName(check), " (installed release ",
                   ReleaseNumberText(installed), ")")
            .c_str());
  return check;
}

const char* VerifyFailureMessage(ReleaseCheck check) {
  return check == ReleaseCheck::kOlderRelease ? kOlderReleaseMessage : kVerifyFailedMessage;
}
