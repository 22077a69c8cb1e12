// The LD_PRELOAD value for a library that a test preloads into a program it starts. In a build
// with a sanitizer whose runtime is a shared library (as g++ links it), that runtime must come
// first in the list, or the program refuses to start; it leads the list then.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace vamu::testing {

inline std::string PreloadList(const std::string& lib) {
  for (const char* symbol : {"__asan_init", "__tsan_init"}) {
    void* at = ::dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (!at || !::dladdr(at, &info) || !info.dli_fname) continue;
    if (std::string_view(info.dli_fname).find(".so") == std::string_view::npos) continue;  // linked in
    return std::string(info.dli_fname) + ":" + lib;
  }
  return lib;
}

}  // namespace vamu::testing
