#include "outputs/slack_sender.hpp"

#include <curl/curl.h>

#include <mutex>

#include "util/curl_handles.hpp"

namespace kestrune {
namespace {

std::size_t discardAnswer(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

SlackSender::SlackSender(Options options)
    : options_(options), queue_(options.queue_capacity, OverflowPolicy::DropNew) {
  initCurlOnce();
  const std::size_t n = options_.threads == 0 ? 1 : options_.threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

SlackSender::~SlackSender() {
  queue_.close();
  for (std::thread& t : threads_) t.join();
}

bool SlackSender::post(std::string url, std::string body) {
  return queue_.push(Post{std::move(url), std::move(body)});
}

bool SlackSender::waitIdle(std::chrono::milliseconds limit) { return queue_.waitDrained(limit); }

void SlackSender::run() {
  // One handle per thread keeps the connection to the webhook open between posts.
  CurlEasy curl(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // Without this libcurl asks for "100 Continue" before larger bodies and may wait a second.
  if (curl_slist* more = curl_slist_append(list, "Expect:")) list = more;
  CurlList headers(list);
  while (std::optional<Post> p = queue_.pop()) {
    if (curl) {
      CURL* c = curl.get();
      curl_easy_setopt(c, CURLOPT_URL, p->url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, p->body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p->body.size()));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardAnswer);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.post_timeout.count()));
      curl_easy_perform(c);  // the outcome is deliberately unused
    }
    queue_.done();
  }
}

SlackSender& slackSender() {
  static SlackSender* sender = new SlackSender();
  return *sender;
}

}  // namespace kestrune
