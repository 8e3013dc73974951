/*
 * Builds the addresses of API calls and the reduced form that diagnostics print. JoinURL works on
 * plain text, while operationURL and displayAddress let libcurl split and reassemble the address;
 * both joining functions clean their paths through cleanUrlPath. Strings that libcurl allocates
 * are handed to CurlString.
 */
#include "api/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/curl.hpp"
#include "util/path_join.hpp"

namespace kestrune {
namespace {

// cleanPath answers "." for a relative path with nothing left; a URL path wants "" there.
std::string cleanUrlPath(std::string_view path) {
  std::string cleaned = cleanPath(path);
  if (cleaned == ".") cleaned.clear();
  return cleaned;
}

Error urlError(std::string_view what, CURLUcode code) {
  return Error{std::string(what) + ": " + curlUrlErrorText(code), ErrorKind::Url};
}

}  // namespace

std::string displayAddress(CURLU* url) {
  // The parts are cleared on a duplicate, so the caller's handle keeps its credentials and query
  // for the real request.
  UrlHandle copy(curl_url_dup(url));
  if (!copy) return "request";
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT}) {
    curl_url_set(copy.get(), part, nullptr, 0);
  }
  char* text = nullptr;
  if (curl_url_get(copy.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return "request";
  const CurlString owned(text);
  return std::string(text);
}

std::string displayAddress(std::string_view text) {
  UrlHandle url(curl_url());
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // A proxy may be given without its scheme ("user:password@host:3128").
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return "(not a valid URL)";
  }
  return displayAddress(url.get());
}

std::string JoinURL(std::string_view base, std::initializer_list<std::string_view> paths) {
  std::string joined;
  for (std::string_view p : paths) {
    if (p.empty()) continue;
    // Pieces may bring slashes of their own: {"/a/", "b"} gives "/a//b" here, which cleaning turns
    // into "/a/b". The leading slash is stripped afterwards, because exactly one is added behind
    // the base.
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  std::string path = cleanUrlPath(joined);
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  std::string out;
  out.reserve(base.size() + 1 + rest.size());
  out.append(base).push_back('/');
  out.append(rest);
  return out;
}

Result<std::string> operationURL(std::string_view apiUrl, std::string_view operation) {
  UrlHandle url(curl_url());
  if (!url) return fail("parse api.url: out of memory", ErrorKind::Url);
  // The path is cleaned by our own rules below, so curl must leave it as written.
  const std::string text(apiUrl);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return std::unexpected(urlError("parse api.url", rc));
  }

  char* raw = nullptr;
  std::string oldPath;
  if (curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw) {
    // The temporary CurlString lives until the end of this statement, so the text is copied before
    // it is freed.
    oldPath = CurlString(raw).get();
  }
  // A path of "/v1/" and the operation "login" give "/v1//login", cleaned to "/v1/login". If no
  // path could be read, the operation lands directly under the root.
  std::string path = cleanUrlPath(oldPath + "/" + std::string(operation));
  // Every URL curl accepts has a host, so the path is always absolute.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  // Flags of 0 for both reading and writing the path mean that percent escapes are neither decoded
  // nor encoded a second time.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(urlError("set operation path", rc));
  }
  // The old pointer was already freed through CurlString, so it is reset before the next call.
  raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK || !raw) {
    return std::unexpected(urlError("format operation address", rc));
  }
  return std::string(CurlString(raw).get());
}

}  // namespace kestrune
