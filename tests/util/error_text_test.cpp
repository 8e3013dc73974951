/*
 * Checks how error texts are worded: lowerCaseErrorText on given strings, then the functions that
 * turn errno, curl and curl URL codes into text of the same style.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "util/curl.hpp"
#include "util/errno_text.hpp"

namespace kestrune {
namespace {

// Texts from the system and from libraries read in lower case after a colon; acronyms keep
// their capitals.
TEST(ErrorText, SystemAndLibraryTextsAreLowerCase) {
  // The capital goes at the start and after a colon, and only from a word whose other letters are
  // small: Connection is lowered, SSL and OpenSSL are not. A lone X stays too.
  const std::pair<const char*, const char*> cases[] = {
      {"Connection refused", "connection refused"},
      {"Failed to connect to h port 1 after 0 ms: Connection refused",
       "failed to connect to h port 1 after 0 ms: connection refused"},
      {"SSL certificate problem: self-signed certificate",
       "SSL certificate problem: self-signed certificate"},
      {"Could not resolve host: Example", "could not resolve host: example"},
      // A name with capitals past its first letter keeps them.
      {"OpenSSL/3.0.15: error:0A00010B:SSL routines::wrong version number",
       "OpenSSL/3.0.15: error:0A00010B:SSL routines::wrong version number"},
      {"Failed to connect: OpenSSL SSL_connect: Connection reset",
       "failed to connect: OpenSSL SSL_connect: connection reset"},
      {"", ""},
      {"X", "X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerCaseErrorText(in), want) << in;

  // The words come from the C library's own error table.
  EXPECT_EQ(errnoText(EBADF), "bad file descriptor");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(curlErrorText(CURLE_COULDNT_CONNECT), "couldn't connect to server");
  // A detail text replaces the text of the code; an empty one, as checked next, falls back to it.
  EXPECT_EQ(curlErrorText(CURLE_COULDNT_CONNECT, "Failed to connect: Connection refused"),
            "failed to connect: connection refused");
  EXPECT_EQ(curlErrorText(CURLE_COULDNT_CONNECT, ""), "couldn't connect to server");
  EXPECT_EQ(curlUrlErrorText(CURLUE_MALFORMED_INPUT), "malformed input to a URL function");
}

}  // namespace
}  // namespace kestrune
