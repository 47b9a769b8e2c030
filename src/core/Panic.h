// Panics: exceptions that escape a background task. Supervised loops and guards catch them, log the value
// and a stack trace, and end the process. These helpers give the text of both.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace brasklet {

// The panic value: what() of a std::exception, the text of a thrown string, else a fixed text.
std::string PanicValue(std::exception_ptr panic);
// The current thread's stack trace, one frame a line, cut to its first `limit` bytes.
std::string StackTrace(std::size_t limit = 4096);

// Ends the process at once with `status`, without running destructors or the shutdown steps; standard
// output and error are flushed first. The default exit function of supervised loops and guards.
[[noreturn]] void ExitProcess(int status);

// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is a panic with no task to catch it: the handler writes
// one Error log line "fatal signal" with the signal number to standard output, the raw stack to standard
// error, and ends the process with status 1. It allocates nothing, so it cannot hang on a broken heap.
// Sanitizer builds keep the sanitizer's own reports instead.
void InstallFatalSignalHandlers();

}  // namespace brasklet
