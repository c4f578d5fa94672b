// The check of the downloaded program before anything is replaced: its
// update.exe.sig (fetched from beside the download) must be the release key's
// signature over its length, SHA-256 and release number, still fresh (not
// expired, no serial below the highest accepted), and that release may not be
// older than the program it replaces.
#pragma once

#include "common/release_signature.h"
#include "common/wininet_calls_win.h"

inline constexpr const char* kVerifyFailedMessage = "更新文件校验失败，没有更改任何文件！";
inline constexpr const char* kOlderReleaseMessage = "更新文件的版本比当前程序旧，没有更改任何文件！";

// Fetches signatureUrl and checks `image`, the bytes of the file at
// newExePath (whose version resource is read from that file: the caller
// keeps it from changing meanwhile), against it; the program at targetPath
// gives the release number it may not go below (a program without a
// version resource counts as 0.0.0.0).
ReleaseCheck VerifyDownload(const Bytes& image, const Text& newExePath, const Text& signatureUrl,
                            const Text& targetPath, const ReleaseKey& key);

// The Updater's message for a check that failed.
const char* VerifyFailureMessage(ReleaseCheck check);

inline constexpr DWORD kSignatureBlockSize = 1024;

// The body of a 2xx answer at url, at most kMaxSignatureFileSize bytes; empty
// on any failure, a longer answer included.
Bytes FetchSignatureFile(const Text& url);

// FetchSignatureFile with the WinINet calls given.
Bytes FetchSignatureFileThrough(WinInetCalls& calls, const Text& url);
