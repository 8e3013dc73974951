#include "api/api_call.hpp"

#include "api/json_decode.hpp"
#include "report/error_reporter.hpp"
#include "util/metrics.hpp"
#include "util/quote.hpp"

namespace kestrune {
namespace {

// A content type is the server's text: quoted, and cut short when it is long.
constexpr std::size_t kShownContentType = 120;

std::string describe(const ApiAnswer& answer) {
  std::string text = answer.request + " answered status " + std::to_string(answer.status);
  if (answer.contentType.empty()) return text + " with no content type";
  text += " with content type ";
  appendQuotedText(text, std::string_view(answer.contentType).substr(0, kShownContentType));
  return text;
}

// Every request the client sends is counted here, the one place all of them pass, by operation
// and outcome: a request is good when its answer is a JSON success. One given up because the
// process is stopping is the stop's doing, not the API's, and is not counted.
class CallCount {
 public:
  explicit CallCount(std::string_view operation) : counters_(metrics().api(operation)) {}
  ~CallCount() {
    if (abandoned_) return;
    bump(counters_.calls);
    if (!good_) bump(counters_.failures);
  }
  void abandoned() { abandoned_ = true; }
  void good() { good_ = true; }

 private:
  ApiCounters& counters_;
  bool abandoned_ = false;
  bool good_ = false;
};

template <class R, class DecodeResult>
Result<ApiReply<R>> call(ApiClient& client, std::string_view method, std::string_view operation,
                         const std::string& url, std::string_view body, DecodeResult decodeResult) {
  CallCount count(operation);
  auto answer = client.send(method, url, body);
  if (!answer) {
    if (answer.error().kind == ErrorKind::AbandonedForStop) count.abandoned();
    return std::unexpected(std::move(answer.error()));
  }
  // The receive buffer goes back for the next call once the answer is read.
  struct Recycle {
    AnswerBuffer& body;
    ~Recycle() { recycleAnswerBody(std::move(body)); }
  } recycle{answer->body};

  ApiReply<R> reply;
  reply.status = answer->status;
  reply.dateSeconds = answer->dateSeconds;
  reply.described = describe(*answer);
  auto decodeFailed = [&](const Error& e) {
    return fail(
        "decode " + std::string(operation) + " answer: " + e.message + ": " + reply.described,
        ErrorKind::Decode);
  };
  switch (answerTarget(answer->status, answer->contentType)) {
    case AnswerTarget::Result: {
      auto decoded = decodeResult(answer->body.view());
      if (!decoded) return decodeFailed(decoded.error());
      reply.result = std::move(*decoded);
      // A success status whose body says "error" is the error it says, with its message.
      if (reply.result.Status == "error") {
        auto record = decodeAPIError(answer->body.view());
        if (!record) return decodeFailed(record.error());
        reply.error = std::move(*record);
        break;
      }
      reply.jsonSuccess = true;
      count.good();
      break;
    }
    case AnswerTarget::Error: {
      auto decoded = decodeAPIError(answer->body.view());
      if (!decoded) return decodeFailed(decoded.error());
      reply.error = std::move(*decoded);
      break;
    }
    case AnswerTarget::Nothing:
      break;
  }
  return reply;
}

}  // namespace

std::unexpected<Error> reported(Error error) {
  if (error.kind != ErrorKind::AbandonedForStop) reporter().capture(error);
  return std::unexpected(std::move(error));
}

Result<ApiReply<LoginResult>> callForTokens(ApiClient& client, std::string_view method,
                                            std::string_view operation, const std::string& url,
                                            std::string_view body) {
  return call<LoginResult>(client, method, operation, url, body,
                           [](std::string_view answer) { return decodeLoginResult(answer); });
}

Result<ApiReply<EventResult>> callForEvents(ApiClient& client, const std::string& url,
                                            std::string_view body, const EventSink& sink) {
  return call<EventResult>(client, "POST", "events", url, body,
                           [&](std::string_view answer) -> Result<EventResult> {
                             EventResult result;
                             auto read = decodeEventAnswer(answer, sink, &result.Status);
                             if (!read) return std::unexpected(std::move(read.error()));
                             return result;
                           });
}

}  // namespace kestrune
