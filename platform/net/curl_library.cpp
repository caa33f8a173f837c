#include "platform/net/curl_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace curl_library {
namespace {

// The soname of libcurl 7.16 and later, whichever TLS flavour the system installed.
constexpr const char* soname = "libcurl.so.4";

Functions loaded{};
bool ready = false;
std::string failure;

template <class Pointer>
bool resolve(void* library, Pointer& slot, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        failure = std::string("the HTTP library ") + soname + " lacks " + name + "; corrections are off";
        return false;
    }
    slot = reinterpret_cast<Pointer>(symbol);
    return true;
}

void load_once() {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        failure = std::string("cannot load the HTTP library ") + soname + " (" + (error ? error : "not found") +
                  "); install libcurl4 to get corrections";
        std::fprintf(stderr, "%s\n", failure.c_str());
        return;
    }
    Functions f{};
    const bool all =
        resolve(library, f.global_init, "curl_global_init") && resolve(library, f.easy_init, "curl_easy_init") &&
        resolve(library, f.easy_cleanup, "curl_easy_cleanup") && resolve(library, f.easy_reset, "curl_easy_reset") &&
        resolve(library, f.easy_setopt, "curl_easy_setopt") && resolve(library, f.easy_perform, "curl_easy_perform") &&
        resolve(library, f.easy_getinfo, "curl_easy_getinfo") &&
        resolve(library, f.easy_strerror, "curl_easy_strerror") &&
        resolve(library, f.easy_escape, "curl_easy_escape") && resolve(library, f.free, "curl_free") &&
        resolve(library, f.share_init, "curl_share_init") && resolve(library, f.share_setopt, "curl_share_setopt") &&
        resolve(library, f.slist_append, "curl_slist_append") &&
        resolve(library, f.slist_free_all, "curl_slist_free_all") && resolve(library, f.url, "curl_url") &&
        resolve(library, f.url_cleanup, "curl_url_cleanup") && resolve(library, f.url_set, "curl_url_set") &&
        resolve(library, f.url_get, "curl_url_get");
    if (!all) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return;  // the library stays loaded; it is never used
    }
    if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        failure = "the HTTP library could not initialise itself; corrections are off";
        std::fprintf(stderr, "%s\n", failure.c_str());
        return;
    }
    loaded = f;
    ready = true;
}

}  // namespace

void prepare_process() { ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0); }

bool load(std::string* why) {
    static std::once_flag once;
    std::call_once(once, load_once);
    if (!ready && why != nullptr) *why = failure;
    return ready;
}

const Functions& functions() { return loaded; }

}  // namespace curl_library
