// A recording stand-in for wininet.dll: hands out made-up handles, records the
// exact arguments of every call in order, and answers reads, the header
// queries and the connection state from a script.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/http/wininet_calls_win.h"

class FakeWinInet final : public WinInetCalls {
 public:
  // Script.
  bool failOpen = false, failConnect = false, failOpenRequest = false;
  std::vector<Bytes> chunks;          // returned by successive reads (each at most the size asked)
  uint64_t endlessBytes = 0;          // after the chunks: this many more bytes of 'x', as much as each read asks
  std::optional<size_t> failingRead;  // the read (from 0) that reports failure along with what it yields
  std::optional<Text> rawHeaders;     // written by the query; absent: the query fails, buffer untouched
  std::map<DWORD, DWORD> numbers;     // answers to numeric queries (HTTP_QUERY_FLAG_NUMBER) by level
  std::map<DWORD, Text> texts;        // answers to other text queries by level, before rawHeaders
  bool sendResult = TRUE;
  DWORD connectedFlags = 0;  // what the connection state reports

  // Record.
  std::vector<std::string> calls;  // call names in order
  struct OpenArgs {
    std::string agent;
    DWORD access;
    std::optional<std::string> proxy, bypass;
    DWORD flags;
  };
  std::vector<OpenArgs> opens;
  struct ConnectArgs {
    HINTERNET internet;
    std::string host;
    INTERNET_PORT port;
    bool userNull, passwordNull;
    DWORD service, flags;
    DWORD_PTR context;
  };
  std::vector<ConnectArgs> connects;
  struct RequestArgs {
    HINTERNET connection;
    std::string verb, path;
    std::optional<std::string> version;
    bool referrerNull, acceptTypesNull;
    DWORD flags;
    DWORD_PTR context;
  };
  std::vector<RequestArgs> requests;
  struct OptionArgs {
    HINTERNET handle;
    DWORD option, value, length;
  };
  std::vector<OptionArgs> options;
  struct SendArgs {
    HINTERNET request;
    std::string headers;
    DWORD headersLength;
    bool bodyNull;
    Bytes body;
  };
  std::vector<SendArgs> sends;
  std::vector<DWORD> readSizes;
  struct QueryArgs {
    HINTERNET request;
    DWORD level, lengthIn;
    bool indexNull;
  };
  std::vector<QueryArgs> queries;
  std::vector<HINTERNET> closed;

  static HINTERNET InternetH() { return reinterpret_cast<HINTERNET>(0x1001); }
  static HINTERNET ConnectionH() { return reinterpret_cast<HINTERNET>(0x2002); }
  static HINTERNET RequestH() { return reinterpret_cast<HINTERNET>(0x3003); }

  HINTERNET Open(LPCSTR agent, DWORD access, LPCSTR proxy, LPCSTR bypass, DWORD flags) override {
    calls.push_back("Open");
    opens.push_back({agent ? agent : "<null>", access, Opt(proxy), Opt(bypass), flags});
    return failOpen ? nullptr : InternetH();
  }
  HINTERNET Connect(HINTERNET internet, LPCSTR host, INTERNET_PORT port, LPCSTR user, LPCSTR password, DWORD service,
                    DWORD flags, DWORD_PTR context) override {
    calls.push_back("Connect");
    connects.push_back(
        {internet, host ? host : "<null>", port, user == nullptr, password == nullptr, service, flags, context});
    return failConnect ? nullptr : ConnectionH();
  }
  HINTERNET OpenRequest(HINTERNET connection, LPCSTR verb, LPCSTR path, LPCSTR version, LPCSTR referrer,
                        LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context) override {
    calls.push_back("OpenRequest");
    requests.push_back({connection, verb ? verb : "<null>", path ? path : "<null>", Opt(version), referrer == nullptr,
                        acceptTypes == nullptr, flags, context});
    return failOpenRequest ? nullptr : RequestH();
  }
  BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) override {
    calls.push_back("SetOption");
    DWORD value = 0;
    if (buffer && length == sizeof(DWORD)) value = *static_cast<DWORD*>(buffer);
    options.push_back({handle, option, value, length});
    return TRUE;
  }
  BOOL SendRequest(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID body, DWORD bodyLength) override {
    calls.push_back("SendRequest");
    sends.push_back({request, headers ? std::string(headers, headersLength) : "<null>", headersLength, body == nullptr,
                     body ? Bytes(static_cast<const char*>(body), bodyLength) : Bytes()});
    return sendResult;
  }
  BOOL ReadFile(HINTERNET, LPVOID buffer, DWORD toRead, LPDWORD read) override {
    calls.push_back("ReadFile");
    readSizes.push_back(toRead);
    const BOOL result = failingRead == readSizes.size() - 1 ? FALSE : TRUE;
    if (next_ >= chunks.size()) {
      const DWORD n = static_cast<DWORD>(std::min<uint64_t>(toRead, endlessBytes));
      std::fill_n(static_cast<char*>(buffer), n, 'x');
      endlessBytes -= n;
      *read = n;
      return result;
    }
    const Bytes& chunk = chunks[next_++];
    DWORD n = std::min<DWORD>(toRead, static_cast<DWORD>(chunk.size()));
    std::copy_n(chunk.data(), n, static_cast<char*>(buffer));
    *read = n;
    return result;
  }
  BOOL QueryInfo(HINTERNET request, DWORD level, LPVOID buffer, LPDWORD length, LPDWORD index) override {
    calls.push_back("QueryInfo");
    queries.push_back({request, level, *length, index == nullptr});
    if (const auto number = numbers.find(level); number != numbers.end() && *length >= sizeof(DWORD)) {
      *static_cast<DWORD*>(buffer) = number->second;
      *length = sizeof(DWORD);
      return TRUE;
    }
    if (const auto text = texts.find(level); text != texts.end()) {
      if (text->second.size() + 1 > *length) return FALSE;
      std::copy_n(text->second.c_str(), text->second.size() + 1, static_cast<char*>(buffer));
      *length = static_cast<DWORD>(text->second.size());
      return TRUE;
    }
    if (!rawHeaders || rawHeaders->size() + 1 > *length) {
      if (rawHeaders) *length = static_cast<DWORD>(rawHeaders->size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::copy_n(rawHeaders->c_str(), rawHeaders->size() + 1, static_cast<char*>(buffer));
    *length = static_cast<DWORD>(rawHeaders->size());
    return TRUE;
  }
  BOOL CloseHandle(HINTERNET handle) override {
    calls.push_back("CloseHandle");
    closed.push_back(handle);
    return TRUE;
  }
  BOOL ConnectedState(LPDWORD flags, DWORD) override {
    calls.push_back("ConnectedState");
    *flags = connectedFlags;
    return TRUE;
  }

 private:
  static std::optional<std::string> Opt(LPCSTR s) { return s ? std::optional<std::string>(s) : std::nullopt; }
  size_t next_ = 0;
};
