/*
 * Claims a token in Redis with a single SET that both tests for the key and stores it, so of
 * several callers racing on one token only one gets kFresh while the key lives. The first Claim
 * opens the connection and later calls reuse it; a failed connect or a missing reply drops it, so
 * the next Claim connects anew. Each kUnavailable leaves its reason in error_.
 */
#include "redis_claim.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <string>
#include <utility>

namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  // 1500 ms gives 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

}  // namespace

RedisClaim::RedisClaim(std::string host, int port,
                       std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

RedisClaim::~RedisClaim() { Drop(); }

void RedisClaim::Drop() {
  if (ctx_ != nullptr) redisFree(ctx_);
  ctx_ = nullptr;
}

bool RedisClaim::Connect() {
  if (ctx_ != nullptr) return true;
  const timeval tv = ToTimeval(timeout_);
  ctx_ = redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (ctx_ == nullptr) {
    error_ = "redis: cannot allocate a connection";
    return false;
  }
  // A failed connect can still return a context, and errstr lives inside it: copy the text before
  // Drop frees it.
  if (ctx_->err != 0 || redisSetTimeout(ctx_, tv) != REDIS_OK) {
    error_ = std::string("redis: connect: ") + ctx_->errstr;
    Drop();
    return false;
  }
  return true;
}

apisign::ClaimOutcome RedisClaim::Claim(
    std::string_view token, std::chrono::system_clock::time_point expires) {
  if (!Connect()) return apisign::ClaimOutcome::kUnavailable;
  std::string key(kKeyPrefix);
  key.append(token);
  const long long expires_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          expires.time_since_epoch())
          .count();
  // NX answers nil when the key exists; PXAT takes an absolute expiry in Unix milliseconds.
  auto* reply = static_cast<redisReply*>(redisCommand(
      ctx_, "SET %b 1 NX PXAT %lld", key.data(), key.size(), expires_ms));
  if (reply == nullptr) {
    // An I/O error or a time-out: the connection is of no further use.
    error_ = std::string("redis: SET: ") + ctx_->errstr;
    Drop();
    return apisign::ClaimOutcome::kUnavailable;
  }
  apisign::ClaimOutcome outcome = apisign::ClaimOutcome::kUnavailable;
  if (reply->type == REDIS_REPLY_STATUS &&
      std::string_view(reply->str, reply->len) == "OK") {
    outcome = apisign::ClaimOutcome::kFresh;
  } else if (reply->type == REDIS_REPLY_NIL) {
    outcome = apisign::ClaimOutcome::kSeen;
  } else if (reply->type == REDIS_REPLY_ERROR) {
    // The server did answer, so the connection is kept.
    error_ = "redis: SET: " + std::string(reply->str, reply->len);
  } else {
    error_ = "redis: SET: an unexpected reply";
  }
  freeReplyObject(reply);
  return outcome;
}
