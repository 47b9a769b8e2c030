#include "core/Panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace brasklet {

std::string PanicValue(std::exception_ptr panic) {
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
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace brasklet
