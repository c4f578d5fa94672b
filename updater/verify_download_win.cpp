/*
 * Fetches the release signature file and checks the downloaded bytes against it.
 * FetchSignatureFileThrough takes the WinINet calls as a parameter, and FetchSignatureFile passes
 * the system ones. VerifyDownload gathers the release numbers of the download and the installed
 * program, plus the release freshness bar, and passes them with the bytes to CheckRelease, logging
 * any refusal. VerifyFailureMessage turns a failed check into the user's message.
 */
#include "updater/verify_download_win.h"

#include "common/bounded_request_win.h"
#include "common/file_version_win.h"
#include "common/freshness_record_win.h"
#include "common/log_win.h"
#include "common/platform.h"

namespace {

void Log(const Text& what) { LogLine("Corvalen Updater", what); }

}  // namespace

Bytes FetchSignatureFileThrough(WinInetCalls& calls, const Text& url) {
  // Bounded like the download itself: a silent server is a failure.
  BoundedRequest request(calls);
  RequestFault fault = request.GetSuccess(DownloadPlan({"Corvalen Updater", AccessKind::kPreconfigured, {}}, url), {});
  BytesSink body;
  // The body is read in 1024-byte blocks, capped at kMaxSignatureFileSize. The body is only read
  // when the request itself succeeded.
  if (fault == RequestFault::kNone) fault = request.ReadAnswer(kSignatureBlockSize, kMaxSignatureFileSize, body);
  if (fault == RequestFault::kNone) return std::move(body.bytes);
  Log(ConcatText("no update signature: ", RequestFaultName(fault)));
  // Every fault ends here with an empty result, after its name is logged.
  return {};
}

Bytes FetchSignatureFile(const Text& url) { return FetchSignatureFileThrough(SystemWinInet(), url); }

ReleaseCheck VerifyDownload(const Bytes& image, const Text& newExePath, const Text& signatureUrl,
                            const Text& targetPath, const ReleaseKey& key) {
  const Bytes signatureFile = FetchSignatureFile(signatureUrl);
  // A file without a readable version resource counts as a default ReleaseNumber.
  const ReleaseNumber own = FileReleaseNumber(newExePath).value_or(ReleaseNumber{});
  const ReleaseNumber installed = FileReleaseNumber(targetPath).value_or(ReleaseNumber{});
  // The same freshness the offer of the main program required: an expired or
  // replayed older signature fetched here is refused too.
  const FreshnessBar bar = UserFreshnessRecord().Bar(SignedKind::kRelease);
  const ReleaseCheck check = CheckRelease(image, signatureFile, key, own, installed, bar);
  if (check != ReleaseCheck::kVerified)
    Log(ConcatText("the downloaded program was refused: ", ReleaseCheckName(check), " (installed release ",
                   ReleaseNumberText(installed), ")"));
  return check;
}

const char* VerifyFailureMessage(ReleaseCheck check) {
  // Only an older release gets its own message, and every other failure shares the general one.
  return check == ReleaseCheck::kOlderRelease ? kOlderReleaseMessage : kVerifyFailedMessage;
}
