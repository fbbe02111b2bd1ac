/*
 * Opens a shared library by its soname, resolves each entry of the Api table through Binder, and
 * hands the table out only if no symbol was missing. load() does this afresh on each call and
 * leaves global initialisation to library(), which keeps the outcome of a single load in a
 * function-local static. A failure at any stage comes back as a LibraryMissing error whose text
 * names the cause.
 */
#include "platform/linux/http_client/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace platform::http::curl {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

// Borrows the dlopen handle; closing it stays with load().
class Binder {
 public:
  explicit Binder(void* library) : library_(library) {}

  template <typename F>
  void operator()(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library_, name));
    // Only the first miss is kept: with curl_url_set and curl_url_strerror both absent, the error
    // names curl_url_set.
    if (function == nullptr && missing_.empty()) missing_ = name;
  }
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

}  // namespace

Result<const Api*> load(const char* soname) {
  // RTLD_NOW makes an unresolved function in the library fail here instead of at its first call;
  // RTLD_LOCAL keeps its symbols from resolving those of libraries loaded later.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* reason = dlerror();
    return Error{ErrorKind::LibraryMissing, std::string(describe(ErrorKind::LibraryMissing)) + ": " +
                                                (reason != nullptr ? reason : soname)};
  }
  auto* api = new Api{};  // lives as long as the library, which is never unloaded
  Binder bind(library);
  bind(api->globalInit, "curl_global_init");
  bind(api->easyInit, "curl_easy_init");
  bind(api->easySetopt, "curl_easy_setopt");
  bind(api->easyGetinfo, "curl_easy_getinfo");
  bind(api->easyCleanup, "curl_easy_cleanup");
  bind(api->easyStrerror, "curl_easy_strerror");
  bind(api->multiInit, "curl_multi_init");
  bind(api->multiAddHandle, "curl_multi_add_handle");
  bind(api->multiRemoveHandle, "curl_multi_remove_handle");
  bind(api->multiPerform, "curl_multi_perform");
  bind(api->multiPoll, "curl_multi_poll");
  bind(api->multiWakeup, "curl_multi_wakeup");
  bind(api->multiInfoRead, "curl_multi_info_read");
  bind(api->multiCleanup, "curl_multi_cleanup");
  bind(api->multiStrerror, "curl_multi_strerror");
  bind(api->slistAppend, "curl_slist_append");
  bind(api->slistFreeAll, "curl_slist_free_all");
  bind(api->url, "curl_url");
  bind(api->urlSet, "curl_url_set");
  bind(api->urlGet, "curl_url_get");
  bind(api->urlCleanup, "curl_url_cleanup");
  bind(api->urlStrerror, "curl_url_strerror");
  bind(api->free, "curl_free");
  if (!bind.missing().empty()) {
    delete api;
    dlclose(library);
    // An older libcurl than the backend needs (curl_url_strerror came with 7.80).
    return Error{ErrorKind::LibraryMissing, std::string(describe(ErrorKind::LibraryMissing)) + ": " + soname +
                                                " has no " + bind.missing()};
  }
  return static_cast<const Api*>(api);
}

const Result<const Api*>& library() {
  static const Result<const Api*> loaded = []() -> Result<const Api*> {
    Result<const Api*> result = load(kSoname);
    // A failed load has no table to call globalInit through, so the check stops at ok() and the
    // load error is returned unchanged.
    if (result.ok() && result.value()->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Error{ErrorKind::LibraryMissing,
                   std::string(describe(ErrorKind::LibraryMissing)) + ": " + kSoname + " did not initialise"};
    }
    return result;
  }();
  return loaded;
}

}  // namespace platform::http::curl
