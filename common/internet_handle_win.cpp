/*
 * Maps the request time-outs to WinINet option codes in one static table, built on first use, and
 * sets each of them on a handle.
 */
#include "common/internet_handle_win.h"

#include "common/request_bounds.h"

const std::array<InternetOptionValue, 5>& RequestBoundOptions() {
  static const std::array<InternetOptionValue, 5> options{{
      {INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs},
      {INTERNET_OPTION_SEND_TIMEOUT, kSendTimeoutMs},
      {INTERNET_OPTION_DATA_SEND_TIMEOUT, kSendTimeoutMs},
      {INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs},
      {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, kReceiveTimeoutMs},
  }};
  return options;
}

bool ApplyRequestBounds(HINTERNET handle) {
  bool all = true;
  for (const InternetOptionValue& bound : RequestBoundOptions()) {
    // The value is copied to a local because InternetSetOptionA takes a non-const pointer.
    DWORD value = bound.value;
    // A refused option does not stop the loop; the rest are still set.
    if (!InternetSetOptionA(handle, bound.option, &value, sizeof(value))) all = false;
  }
  return all;
}
