/*
 * Opens the curl shared library at run time, looks up each function by name and hands out one
 * table of pointers to them. Load does this work and records either a filled table or the reason
 * it failed. Curl runs Load on its first call and keeps that outcome for the life of the process,
 * so a failed load is not tried again. Callers get nullptr in that case and must test for it
 * before using the table.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

namespace upnp {
namespace {

// The name the library's interface version is published under.
constexpr const char* kLibraryName = "libcurl.so.4";

struct Loaded {
  CurlLibrary library{};
  bool ok = false;
  std::string why;
};

// Fn is deduced from the field being filled, so the cast gives the symbol the type declared in the
// curl header. A missing symbol leaves *into untouched.
template <class Fn>
bool Resolve(void* handle, const char* name, Fn* into, std::string* why) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    *why = std::string(kLibraryName) + " has no " + name;
    return false;
  }
  *into = reinterpret_cast<Fn>(symbol);
  return true;
}

Loaded Load() {
  Loaded loaded;
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, and a std::string must not be built from a null pointer.
    const char* error = ::dlerror();
    loaded.why = error != nullptr ? error : std::string("cannot load ") + kLibraryName;
    return loaded;
  }
  CurlLibrary& c = loaded.library;
  std::string& why = loaded.why;
  decltype(&::curl_global_init) global_init = nullptr;
  // The chain stops at the first missing symbol, so `why` names that one and later fields stay
  // null.
  bool ok = Resolve(handle, "curl_global_init", &global_init, &why) &&
            Resolve(handle, "curl_easy_init", &c.easy_init, &why) &&
            Resolve(handle, "curl_easy_setopt", &c.easy_setopt, &why) &&
            Resolve(handle, "curl_easy_perform", &c.easy_perform, &why) &&
            Resolve(handle, "curl_easy_getinfo", &c.easy_getinfo, &why) &&
            Resolve(handle, "curl_easy_cleanup", &c.easy_cleanup, &why) &&
            Resolve(handle, "curl_easy_strerror", &c.easy_strerror, &why) &&
            Resolve(handle, "curl_slist_append", &c.slist_append, &why) &&
            Resolve(handle, "curl_slist_free_all", &c.slist_free_all, &why) &&
            Resolve(handle, "curl_url", &c.url, &why) && Resolve(handle, "curl_url_dup", &c.url_dup, &why) &&
            Resolve(handle, "curl_url_set", &c.url_set, &why) && Resolve(handle, "curl_url_get", &c.url_get, &why) &&
            Resolve(handle, "curl_url_cleanup", &c.url_cleanup, &why) && Resolve(handle, "curl_free", &c.free, &why);
  // Never unloaded: the library keeps process-wide state once initialised.
  if (!ok) return loaded;
  // Has to run before any easy handle is made.
  global_init(CURL_GLOBAL_DEFAULT);
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CurlLibrary* Curl(std::string* why) {
  // Initialisation of a local static runs once even when threads race here; the others wait for
  // it.
  static const Loaded loaded = Load();
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.why;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace upnp
