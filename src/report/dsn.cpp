#include "report/dsn.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/curl.hpp"

namespace kestrune {
namespace {

// The part as URL-decoded text; empty when the URL has none.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = CURLU_URLDECODE) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return {};
  CurlString owned(raw);
  return std::string(raw);
}

}  // namespace

std::string Dsn::storeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/store/";
}

Result<Dsn> parseDsn(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return fail("out of memory parsing the DSN");
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
    return fail("the DSN is not a valid URL");

  Dsn dsn;
  dsn.scheme = urlPart(url.get(), CURLUPART_SCHEME, 0);
  if (dsn.scheme != "http" && dsn.scheme != "https")
    return fail("the DSN's scheme must be http or https");
  dsn.public_key = urlPart(url.get(), CURLUPART_USER);
  if (dsn.public_key.empty()) return fail("the DSN has no public key");
  dsn.secret_key = urlPart(url.get(), CURLUPART_PASSWORD);
  dsn.host = urlPart(url.get(), CURLUPART_HOST, 0);
  if (dsn.host.empty()) return fail("the DSN has no host");
  dsn.port = urlPart(url.get(), CURLUPART_PORT, 0);
  if (!urlPart(url.get(), CURLUPART_QUERY, 0).empty() ||
      !urlPart(url.get(), CURLUPART_FRAGMENT, 0).empty())
    return fail("the DSN has a query or fragment");

  std::string path = urlPart(url.get(), CURLUPART_PATH, 0);
  while (path.ends_with('/')) path.pop_back();
  const auto slash = path.rfind('/');
  dsn.project_id = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (dsn.project_id.empty()) return fail("the DSN has no project id");
  dsn.path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  return dsn;
}

}  // namespace kestrune
