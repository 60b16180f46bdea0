#pragma once
// Libraries opened the first time they are needed instead of linked. A linked library is
// mapped and relocated, with everything it needs, at the start of every process, and most
// processes here (a preview, a route, a profile registration) never search with a regular
// expression, load a URL or compute a digest.

#include <dlfcn.h>

#include <cstring>

namespace pivra::shared_library {

// The library by its ABI name (found as the dynamic loader finds a linked library), or
// null when it cannot be opened. Callers open each library once and never close it.
inline void* open(const char* name) noexcept { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// Sets `function` to the library's symbol `name`; false when the library has none.
template <typename Function>
bool bind(void* library, const char* name, Function& function) noexcept {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) return false;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return true;
}

}  // namespace pivra::shared_library
