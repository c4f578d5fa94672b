// The one WinINet request through each of its callers, against the recording
// fake of wininet.dll: an answer one byte past the caller's bound is refused by
// every caller (and one at the bound is not), the handles close innermost
// first after a refusal, and the Updater's requests carry the flags, access
// and time-outs they carried before they shared the request.
#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>

#include <functional>

#include "app/http/web_request.h"
#include "app/http/wininet_calls_win.h"
#include "common/release_signature.h"
#include "common/request_bounds.h"
#include "tests/http/fake_wininet.h"
#include "tests/update/scripted_updater_view.h"
#include "updater/download.h"
#include "updater/verify_download_win.h"

namespace {

// Status queries ask for the code as a number. The fake answers them from its numbers table under
// this combined flag value.
constexpr DWORD kStatusQuery = HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER;
// Three full download blocks plus 17 bytes, so the bound does not fall on a block edge.
constexpr uint64_t kSmallReleaseBound = 3 * kDownloadBlockSize + 17;

// The close order every test expects: request handle, then connection, then session.
std::vector<HINTERNET> InnermostFirst() {
  return {FakeWinInet::RequestH(), FakeWinInet::ConnectionH(), FakeWinInet::InternetH()};
}

// A 200 answer of `size` bytes starting with "MZ", without a length or an encoding.
void Answer(FakeWinInet& fake, uint64_t size) {
  // There is no Content-Length and the encoding is empty, so only the caller's own count can stop
  // the read. The "MZ" chunk is part of size: an answer of 64 bytes sends 62 filler bytes after
  // it.
  fake.numbers[kStatusQuery] = 200;
  fake.texts[HTTP_QUERY_CONTENT_ENCODING] = "";
  fake.rawHeaders = "HTTP/1.1 200 OK\r\n\r\n";
  fake.chunks = {"MZ"};
  fake.endlessBytes = size - 2;
}

// A fixed file name in the temp folder, shared by every test that downloads. Each test deletes the
// file after use.
Text LocalFile() {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  return Text(temp) + "corvalen bounded answer.dat";
}

// Returns 0 when the file does not exist, so a refused download that left no file reads as nothing
// written.
uint64_t FileSize(const Text& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // The high and low 32-bit halves are joined into one 64-bit size.
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// One caller under test, paired with the bound it is expected to enforce.
struct Caller {
  const char* name;
  uint64_t bound;
  // Runs the caller against fake; true when it took the answer whole.
  std::function<bool(FakeWinInet&, uint64_t size)> takes;
};

// Each lambda tells a taken answer from a refused one by the body size. A body equal to size
// counts as taken; anything else must be empty or end with the caller's failure message.
const Caller kCallers[] = {
    {"WebRequest", kMaxWebAnswerBytes,
     [](FakeWinInet& fake, uint64_t size) {
       Text headers;
       int status = -1;
       const Bytes body = WebRequestThrough(fake, "http://h.example/x", kGet, {}, nullptr, nullptr, {}, &headers, false,
                                            nullptr, {}, true, true, true, false, &status);
       // Headers and status are checked against the fake only for a taken answer. The refused
       // branch pins the exact values left in body, headers and status.
       if (body.size() == size) return status == 200 && headers == *fake.rawHeaders;
       // Refused: nothing of that answer reaches the caller.
       EXPECT_EQ(body, "");
       EXPECT_EQ(headers, Text(5000, ' '));
       EXPECT_EQ(status, 0);
       return false;
     }},
    {"FetchSuccessBody", kMaxListBytes,
     [](FakeWinInet& fake, uint64_t size) {
       const Bytes body = FetchSuccessBodyThrough(fake, "http://h.example/corvalen/list.txt");
       // A partial body fails the test: the routine must give the whole answer or nothing.
       EXPECT_TRUE(body.empty() || body.size() == size) << body.size();
       return body.size() == size;
     }},
    {"FetchSignatureFile", kMaxSignatureFileSize,
     [](FakeWinInet& fake, uint64_t size) {
       const Bytes body = FetchSignatureFileThrough(fake, "http://h.example/corvalen/update.exe.sig");
       EXPECT_TRUE(body.empty() || body.size() == size) << body.size();
       return body.size() == size;
     }},
    {"DownloadToFile", kSmallReleaseBound,
     [](FakeWinInet& fake, uint64_t size) {
       // ScriptedUpdaterView collects the messages the download reports. A refused download must
       // leave exactly one, kReadError.
       ScriptedUpdaterView view;
       const Text file = LocalFile();
       const int result =
           DownloadToFileThrough(fake, "http://h.example/corvalen/update.exe", file, view, kSmallReleaseBound);
       const uint64_t written = FileSize(file);
       DeleteFileA(file.c_str());
       // This is checked before the result, so even a refused download is held to the bound on
       // disk.
       EXPECT_LE(written, kSmallReleaseBound) << "no byte past the bound reaches the disk";
       if (result == 0) return view.messages.empty() && written == size;
       EXPECT_EQ(view.messages, std::vector<Text>{kReadError});
       return false;
     }},
};

// Each caller runs twice on fresh fakes. At its bound, the answer must be taken. At bound + 1, it
// must be refused, every handle must be closed innermost first, and the last recorded call must be
// CloseHandle.
TEST(BoundedAnswer, EveryCallerTakesItsBoundAndRefusesOneByteMore) {
  for (const Caller& caller : kCallers) {
    SCOPED_TRACE(caller.name);
    FakeWinInet atBound;
    Answer(atBound, caller.bound);
    EXPECT_TRUE(caller.takes(atBound, caller.bound)) << "an answer of exactly the bound is taken";

    FakeWinInet past;
    Answer(past, caller.bound + 1);
    EXPECT_FALSE(caller.takes(past, caller.bound + 1)) << "one byte more is refused";
    EXPECT_EQ(past.closed, InnermostFirst());
    EXPECT_EQ(past.calls.back(), "CloseHandle");
    // The allowance is the number of reads of the first read's size needed to cover bound + 1
    // bytes, plus two.
    EXPECT_LE(past.readSizes.size(), (caller.bound + 1) / past.readSizes.front() + 2)
        << "the read stops at the bound instead of draining the answer";
  }
}

// A read that reports failure: the main program's routine looks only at the
// count (its contract), so it keeps those bytes and reads on until a read
// yields nothing; the Updater's requests end there and keep nothing.
TEST(BoundedAnswer, AFailedReadEndsOnlyTheUpdatersRequests) {
  // All three fakes get the same 4 KiB answer and the same failingRead setting.
  auto script = [](FakeWinInet& fake) {
    Answer(fake, 4 * 1024);
    fake.failingRead = 1;
  };
  FakeWinInet web;
  script(web);
  // Despite the failed read, the web routine still returns all 4096 bytes.
  EXPECT_EQ(WebRequestThrough(web, "http://h.example/x", kGet, {}, nullptr, nullptr, {}, nullptr, false, nullptr, {},
                              true, true, true, false)
                .size(),
            4u * 1024);

  FakeWinInet signature;
  script(signature);
  EXPECT_EQ(FetchSignatureFileThrough(signature, "http://h.example/u.exe.sig"), "");
  // Exactly two reads are made, so the signature fetch stops rather than reading the rest of the 4
  // KiB.
  EXPECT_EQ(signature.readSizes.size(), 2u);

  FakeWinInet download;
  script(download);
  ScriptedUpdaterView view;
  const Text file = LocalFile();
  // -1 is the download's failure result, just as 0 is its success elsewhere in this file.
  EXPECT_EQ(DownloadToFileThrough(download, "http://h.example/u.exe", file, view, kSmallReleaseBound), -1);
  DeleteFileA(file.c_str());
  EXPECT_EQ(view.messages, std::vector<Text>{kReadError});
  // Even after a failed read, all three handles are closed, innermost first.
  EXPECT_EQ(download.closed, InnermostFirst());
}

// connectedFlags is what the fake reports as the connected state. The download rows expect access
// 0 instead of 4 when it reports INTERNET_CONNECTION_PROXY. The signature rows open with access 0
// either way.
TEST(UpdaterRequests, FlagsAccessAndTimeoutsAsBefore) {
  struct Case {
    const char* name;
    const char* url;
    DWORD connectedFlags;
    DWORD access;
    DWORD requestFlags;
    const char* agentPrefix;
    bool download;
  };
  const Case cases[] = {
      // RELOAD | NO_CACHE_WRITE | PRAGMA_NOCACHE, with SECURE for https.
      {"download", "http://h.example:8080/u/update.exe?v=1", 0, 4, 0x84000100, "Agent", true},
      {"download via proxy", "http://h.example:8080/u/update.exe?v=1", INTERNET_CONNECTION_PROXY, 0, 0x84000100,
       "Agent", true},
      {"download https", "https://h.example:8080/u/update.exe?v=1", 0, 4, 0x84800100, "Agent", true},
      {"signature", "http://h.example:8080/u/update.exe?v=1", 0, 0, 0x84000100, "Corvalen Updater", false},
      {"signature https", "https://h.example:8080/u/update.exe?v=1", 0, 0, 0x84800100, "Corvalen Updater", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinInet fake;
    fake.connectedFlags = c.connectedFlags;
    Answer(fake, 64);
    if (c.download) {
      ScriptedUpdaterView view;
      const Text file = LocalFile();
      EXPECT_EQ(DownloadToFileThrough(fake, c.url, file, view, 64), 0);
      DeleteFileA(file.c_str());
      // The download queries the connected state before any other call, which is how its access
      // follows connectedFlags. It also sends kDownloadHeaders, while the signature fetch sends no
      // extra headers.
      EXPECT_EQ(fake.calls.front(), "ConnectedState");
      EXPECT_EQ(fake.sends.at(0).headers, kDownloadHeaders);
    } else {
      EXPECT_EQ(FetchSignatureFileThrough(fake, c.url).size(), 64u);
      EXPECT_EQ(fake.sends.at(0).headers, "");
    }
    ASSERT_EQ(fake.opens.size(), 1u);
    // rfind at position 0 tests that the agent begins with the prefix and allows more text after
    // it.
    EXPECT_EQ(fake.opens[0].agent.rfind(c.agentPrefix, 0), 0u) << fake.opens[0].agent;
    EXPECT_EQ(fake.opens[0].access, c.access);
    // The session is opened with no proxy name and no bypass list.
    EXPECT_FALSE(fake.opens[0].proxy);
    EXPECT_FALSE(fake.opens[0].bypass);
    // Host and port come from the URL, and the path keeps its query string. https URLs still use
    // the HTTP service and get SECURE in the request flags instead.
    EXPECT_EQ(fake.connects.at(0).host, "h.example");
    EXPECT_EQ(fake.connects.at(0).port, 8080);
    EXPECT_EQ(fake.connects.at(0).service, static_cast<DWORD>(INTERNET_SERVICE_HTTP));
    EXPECT_EQ(fake.requests.at(0).verb, "GET");
    EXPECT_EQ(fake.requests.at(0).path, "/u/update.exe?v=1");
    EXPECT_EQ(fake.requests.at(0).flags, c.requestFlags);
    // The GET is sent with a null body pointer.
    EXPECT_TRUE(fake.sends.at(0).bodyNull);
    // The five time-outs on the request and no certificate tolerance.
    ASSERT_EQ(fake.options.size(), 5u);
    for (const auto& option : fake.options) {
      EXPECT_EQ(option.handle, FakeWinInet::RequestH());
      EXPECT_NE(option.option, static_cast<DWORD>(INTERNET_OPTION_SECURITY_FLAGS));
    }
    EXPECT_EQ(fake.closed, InnermostFirst());
  }
}

// Each row breaks one step, and closed lists the handles open by then. It is empty when the
// session fails, holds the session alone when the URL or the connection fails, and holds all three
// once a request exists. The ftp URL counts as unusable, and a 404 fails like an unsent request.
TEST(UpdaterRequests, EachFailureEndsWithItsMessageAndClosesWhatWasOpened) {
  struct Case {
    const char* name;
    std::function<void(FakeWinInet&)> script;
    const char* url;
    const char* message;
    std::vector<HINTERNET> closed;
  };
  const Case cases[] = {
      {"no session", [](FakeWinInet& f) { f.failOpen = true; }, "http://h.example/u.exe", kConnectError, {}},
      {"no URL", [](FakeWinInet&) {}, "ftp://h.example/u.exe", kOpenUrlError, {FakeWinInet::InternetH()}},
      {"no connection",
       [](FakeWinInet& f) { f.failConnect = true; },
       "http://h.example/u.exe",
       kOpenUrlError,
       {FakeWinInet::InternetH()}},
      {"not sent", [](FakeWinInet& f) { f.sendResult = FALSE; }, "http://h.example/u.exe", kOpenUrlError,
       InnermostFirst()},
      {"404", [](FakeWinInet& f) { f.numbers[kStatusQuery] = 404; }, "http://h.example/u.exe", kOpenUrlError,
       InnermostFirst()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinInet fake;
    Answer(fake, 64);
    c.script(fake);
    ScriptedUpdaterView view;
    const Text file = LocalFile();
    // The file is removed first, so the check below sees only what the failed download did.
    DeleteFileA(file.c_str());
    EXPECT_EQ(DownloadToFileThrough(fake, c.url, file, view, 64), -1);
    EXPECT_EQ(view.messages, std::vector<Text>{c.message});
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES) << "the local file is not touched";
    EXPECT_EQ(fake.closed, c.closed);

    // The signature fetch runs on the same script. It must return empty and close the same
    // handles; it has no message to check.
    FakeWinInet signature;
    Answer(signature, 64);
    c.script(signature);
    EXPECT_EQ(FetchSignatureFileThrough(signature, c.url), "");
    EXPECT_EQ(signature.closed, c.closed);
  }
}

}  // namespace
