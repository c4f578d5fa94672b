// Writing bytes to an open file: one loop for every writer of both programs and
// the package (WriteFile may write less than asked, and takes at most 4 GB).
#pragma once

#include <windows.h>

#include <cstddef>

// True when all size bytes were written.
bool WriteAllBytes(HANDLE file, const void* data, size_t size);
