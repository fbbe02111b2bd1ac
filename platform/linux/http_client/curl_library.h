// libcurl as the client backend uses it: the functions it calls, bound from the shared library at
// run time. This is the one place in the tree that loads libcurl.
//
// Loaded, not linked: libcurl pulls some thirty shared libraries (GnuTLS, Kerberos, LDAP, SSH, ...)
// into a process. Every watermark overlay links the client for a picture URL that few policies
// have, so the cost is paid on the first request or URL check instead of at every start.
#pragma once

#include <curl/curl.h>

#include "platform/http_client.h"

namespace platform::http::curl {

struct Api {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  CURLM* (*multiInit)();
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiCleanup)(CURLM*);
  const char* (*multiStrerror)(CURLMcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*urlCleanup)(CURLU*);
  const char* (*urlStrerror)(CURLUcode);
  void (*free)(void*);
};

// The process's libcurl ("libcurl.so.4"), loaded and globally initialised on the first call from
// any thread; the same answer ever after. The error is of kind LibraryMissing.
const Result<const Api*>& library();

// Loads and binds `soname` without initialising it or keeping it for library(); for tests of the
// failure path.
Result<const Api*> load(const char* soname);

}  // namespace platform::http::curl
