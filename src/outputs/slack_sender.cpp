#include "outputs/slack_sender.hpp"

#include <utility>

namespace kestrune {
namespace {

CurlList webhookHeaders() {
  CurlList headers;
  appendHeader(headers, "Content-Type: application/json; charset=utf-8");
  // Without this libcurl asks for "100 Continue" before larger bodies and may wait a second.
  appendHeader(headers, "Expect:");
  return headers;
}

}  // namespace

SlackSender::SlackSender(Options options)
    : options_(options),
      headers_(webhookHeaders()),
      pool_({.capacity = options.queue_capacity,
             .policy = options.policy,
             .threads = options.threads},
            [this](Post& post) { deliver(post); }) {}

bool SlackSender::post(std::string url, std::string body) {
  return pool_.submit(Post{std::move(url), std::move(body)});
}

void SlackSender::deliver(Post& post) {
  // One handle per worker thread keeps the connection to the webhook open between posts. A
  // worker serves one sender all its life, so the handle's fixed settings hold.
  thread_local const CurlEasy curl = [this] {
    CurlEasy made = newCurlEasy();
    if (CURL* c = made.get()) {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.post_timeout.count()));
      discardAnswers(c);
      applyTrustedRoots(c);
    }
    return made;
  }();
  CURL* c = curl.get();
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_perform(c);  // the outcome is deliberately unused
  // The post's strings go with it; the handle must not keep pointers to them.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
}

SlackSender& slackSender() {
  static SlackSender* sender = new SlackSender();
  return *sender;
}

}  // namespace kestrune
