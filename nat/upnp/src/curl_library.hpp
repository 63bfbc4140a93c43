#pragma once
// libcurl, loaded the first time a router is spoken to rather than when the program starts.
// The library brings its own (TLS, Kerberos, LDAP, SSH, IDN...): well over a mebibyte of
// memory in every process that maps them, which a site that never opens a router port never
// needs.
#include <curl/curl.h>

#include <string>

namespace upnp {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, loaded and initialised once; nullptr when it cannot be loaded, with the
// reason in `*why` when given.
const CurlLibrary* Curl(std::string* why = nullptr);

}  // namespace upnp
