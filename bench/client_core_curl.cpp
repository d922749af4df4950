// libcurl for the client core's benchmark, in a file of its own: its system socket headers and
// the platform layer's Windows socket names do not meet in one translation unit.
#include <curl/curl.h>

#include <string>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool CurlFetch(const std::string& url, const std::string& caFile, const std::string& cookie, bool connectOnly) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, connectOnly ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return code == CURLE_OK;
}
