/*
 * Describes escaped exceptions and stacks as text, and ends the process either on request or on a
 * fatal signal. The signal path shares nothing with the logger: it formats its JSON line by hand
 * in a stack buffer, because the logger allocates and takes locks.
 */
#include "core/Panic.h"

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace brasklet {

std::string PanicValue(std::exception_ptr panic) {
  // Rethrowing a null exception_ptr is undefined, so it is answered before the try block.
  if (!panic) return "unknown panic";
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown panic";
  } catch (...) {
    return "unknown panic (non-standard exception)";
  }
}

std::string StackTrace(std::size_t limit) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding both the array and its strings, so a
  // single free releases it all. When it returns null, each frame is printed as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string_view frame = symbols ? std::string_view(symbols.get()[i]) : std::string_view("?");
    out += frame;
    out += '\n';
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void ExitProcess(int status) {
  // _Exit does not flush stdio buffers, so text still held there would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {

// Appends the decimal digits of v, zero-padded to `width`.
char* appendNumber(char* out, long v, int width) {
  // Digits are collected lowest first and then copied out in reverse: 7 with width 2 is stored as
  // '7', '0' and written as "07".
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* appendText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

[[maybe_unused]] void onFatalSignal(int signal) {
  // Only async-signal-safe calls from here on: no allocation, no locks, no stdio.
  char line[160];
  // The append helpers check no bounds; the finished line is about 80 bytes, so a longer message
  // must be weighed against the buffer's size.
  char* p = line;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long days = now.tv_sec / 86400;
  long secs = now.tv_sec % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last. For days = 0, z is 719468, era
  // 4, doe 135080, yoe 369, doy 306 and mp 10, giving day 1, month 1 and year 369 + 1600 + 1 =
  // 1970.
  long era = z / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long day = doy - (153 * mp + 2) / 5 + 1;
  long month = mp < 10 ? mp + 3 : mp - 9;
  long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  p = appendText(p, "{\"time\":\"");
  p = appendNumber(p, year, 4);
  *p++ = '-';
  p = appendNumber(p, month, 2);
  *p++ = '-';
  p = appendNumber(p, day, 2);
  *p++ = 'T';
  p = appendNumber(p, secs / 3600, 2);
  *p++ = ':';
  p = appendNumber(p, (secs / 60) % 60, 2);
  *p++ = ':';
  p = appendNumber(p, secs % 60, 2);
  p = appendText(p, "Z\",\"level\":\"ERROR\",\"msg\":\"fatal signal\",\"signal\":");
  p = appendNumber(p, signal, 1);
  p = appendText(p, "}\n");
  ssize_t ignored = ::write(STDOUT_FILENO, line, static_cast<std::size_t>(p - line));
  (void)ignored;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::_exit(1);
}

}  // namespace

void InstallFatalSignalHandlers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#else
  // backtrace() loads its unwinder on first use, which allocates: do that now, not inside the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  // The default action is restored as the handler starts, so the same signal raised again does not
  // run the handler a second time.
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace brasklet
