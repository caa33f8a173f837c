#pragma once
#include <curl/curl.h>

#include <string>

// libcurl, loaded on first use instead of at start-up. Linked in, it and the ~25 libraries it
// pulls (TLS, compression, IDN, LDAP, SSH...) cost several MiB of resident memory and ~20 ms of
// start-up in a program that may sit idle all day before its first correction.
//
// Only the functions the HTTP client needs are resolved, once, and all of them must be there.
// The wrappers keep libcurl's own prototypes, so every argument still goes out with its real
// type (curl_easy_setopt's variadic value included).
namespace curl_library {

// Call once at start-up, before any other thread runs (it sets an environment variable). The
// Debian libcurl pulls GnuTLS in through its LDAP and RTMP support, which we never use, and
// GnuTLS initialises itself when merely loaded, holding ~0.75 MiB from the first copy on;
// this asks it to wait for an explicit initialisation, which only those protocols would make.
// A value the user has set is kept.
void prepare_process();

// Loads and initialises libcurl if not done yet. Thread-safe. False when it cannot be loaded;
// `why` then says so in one line (also printed once on stderr).
bool load(std::string* why = nullptr);

struct Functions {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    char* (*easy_escape)(CURL*, const char*, int);
    void (*free)(void*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
};

// Valid once load() has returned true.
const Functions& functions();

}  // namespace curl_library

// The calls, under libcurl's own names without the curl_ prefix. Call load() first.
namespace curl {

inline CURL* easy_init() { return curl_library::functions().easy_init(); }
inline void easy_cleanup(CURL* h) { curl_library::functions().easy_cleanup(h); }
inline void easy_reset(CURL* h) { curl_library::functions().easy_reset(h); }
template <class Value>
CURLcode easy_setopt(CURL* h, CURLoption option, Value value) {
    return curl_library::functions().easy_setopt(h, option, value);
}
inline CURLcode easy_perform(CURL* h) { return curl_library::functions().easy_perform(h); }
template <class Out>
CURLcode easy_getinfo(CURL* h, CURLINFO info, Out* out) {
    return curl_library::functions().easy_getinfo(h, info, out);
}
inline const char* easy_strerror(CURLcode code) { return curl_library::functions().easy_strerror(code); }
inline char* easy_escape(CURL* h, const char* text, int length) {
    return curl_library::functions().easy_escape(h, text, length);
}
inline void free(void* p) { curl_library::functions().free(p); }
inline CURLSH* share_init() { return curl_library::functions().share_init(); }
template <class Value>
CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, Value value) {
    return curl_library::functions().share_setopt(share, option, value);
}
inline curl_slist* slist_append(curl_slist* list, const char* line) {
    return curl_library::functions().slist_append(list, line);
}
inline void slist_free_all(curl_slist* list) { curl_library::functions().slist_free_all(list); }
inline CURLU* url() { return curl_library::functions().url(); }
inline void url_cleanup(CURLU* u) { curl_library::functions().url_cleanup(u); }
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
    return curl_library::functions().url_set(u, part, text, flags);
}
inline CURLUcode url_get(const CURLU* u, CURLUPart part, char** out, unsigned int flags) {
    return curl_library::functions().url_get(u, part, out, flags);
}

}  // namespace curl
