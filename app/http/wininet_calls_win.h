// The main program's request routine over a given set of WinINet calls, for
// tests; the calls themselves and their handle owner are common/wininet_calls_win.h.
#pragma once

#include <cstdint>

#include "common/request_bounds.h"
#include "common/text.h"
#include "common/wininet_calls_win.h"

// WebRequest (app/http/web_request.h) with the WinINet calls given. An
// answer longer than maxBody is no answer: empty body, blank headers, status 0.
Bytes WebRequestThrough(WinInetCalls& calls, const Text& url, int method, const Text& postText, Text* cookies,
                        Text* returnedCookies, const Text& extraHeaders, Text* responseHeaders, bool noRedirect,
                        Bytes* postBytes, const Text& proxy, bool mergeCookies, bool completeHeaders,
                        bool normalizeHeaderNames, bool socksProxy, int* statusCode = nullptr,
                        uint64_t maxBody = kMaxWebAnswerBytes);

// FetchSuccessBody (app/http/web_request.h) with the WinINet calls given;
// its answer is bounded by kMaxListBytes.
Bytes FetchSuccessBodyThrough(WinInetCalls& calls, const Text& url);
