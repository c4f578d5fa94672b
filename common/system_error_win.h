// A Windows error code as a reason a person can read, for messages. Windows only.
#pragma once

#include <windows.h>

#include "common/text.h"

// "错误 5：拒绝访问。": the code and the system's own text for it (in the
// system's language, code page 936 here), or the code alone when it has none.
Text SystemErrorText(DWORD error);
