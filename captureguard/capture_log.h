// The capture guards' diagnostic log: `_Log` writes "DEBUG " followed by the calling function's
// name right-aligned in 50 columns, the call site's line in at least three, and the message, to
// standard error (and the log file). CAPTURE_LOG fills in the call site.
#pragma once

// printf-style: the format and its arguments make the message.
void _Log(const char* level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define CAPTURE_LOG(...) _Log("DEBUG ", __FILE__, __LINE__, __func__, __VA_ARGS__)
