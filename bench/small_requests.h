// Shared parts of the small-request benchmarks: the server route that takes a small PUT and
// answers 200 with no body, and the reference loop, sequential PUTs of one payload with one bare
// libcurl easy handle on a kept connection, nothing else.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "base/http/router.h"

namespace vamu::bench {

// Serves "/small": reads the request body and answers 200 with no body.
inline void HandleSmall(base::http::ServeMux& mux) {
  mux.HandleFunc("/small", [](base::http::ResponseWriter& w, base::http::Request& r) {
    char buf[8192];
    while (!r.body->Read(buf).err) {
    }
    w.WriteHeader(200);
  });
}

inline size_t CurlDiscard(char*, size_t size, size_t n, void*) { return size * n; }

// requests PUTs of payload to url, each with the extra header lines given; true when every one
// got a 200.
inline bool CurlLoop(const std::string& url, const std::string& payload, int requests,
                     const std::vector<std::string>& extraHeaders = {}) {
  CURL* e = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Expect:");
  h = curl_slist_append(h, "Accept:");
  h = curl_slist_append(h, "Content-Type:");
  for (const auto& line : extraHeaders) h = curl_slist_append(h, line.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlDiscard);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) {
    long code = 0;
    ok = curl_easy_perform(e) == CURLE_OK && curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
         code == 200;
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return ok;
}

}  // namespace vamu::bench
