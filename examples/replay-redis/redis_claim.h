// A replay guard that servers behind one load balancer share: a claim on
// each accepted token, kept in Redis until the token's window closes, that
// fits apisign::VerifyOptions::claim. It fails closed: any error, time-out
// or lost connection answers kUnavailable, and Verify then refuses.
#ifndef REPLAY_REDIS_REDIS_CLAIM_H_
#define REPLAY_REDIS_REDIS_CLAIM_H_

#include <apisign/verify.h>

#include <chrono>
#include <string>
#include <string_view>

struct redisContext;

// One connection to Redis, opened on the first claim and opened again on
// the next claim after it failed. Not for use from two threads at once:
// give each thread its own. A program that uses it ignores SIGPIPE, or a
// write to a Redis that went away ends the process instead of failing.
class RedisClaim {
 public:
  // `timeout` bounds the connect and each command alike.
  RedisClaim(std::string host, int port, std::chrono::milliseconds timeout);
  ~RedisClaim();
  RedisClaim(const RedisClaim&) = delete;
  RedisClaim& operator=(const RedisClaim&) = delete;

  // SET <prefix><token> 1 NX PXAT <expires, in ms>: "OK" is kFresh (the
  // token is this server's now), nil is kSeen (a server claimed it
  // before), anything else kUnavailable.
  apisign::ClaimOutcome Claim(std::string_view token,
                              std::chrono::system_clock::time_point expires);

  // Why the last claim answered kUnavailable, for a log line.
  const std::string& error() const { return error_; }

  // Where the claims are kept: the key is this prefix and the token.
  static constexpr std::string_view kKeyPrefix = "apisign:replay:";

 private:
  bool Connect();
  void Drop();

  std::string host_;
  int port_;
  std::chrono::milliseconds timeout_;
  redisContext* ctx_ = nullptr;
  std::string error_;
};

#endif  // REPLAY_REDIS_REDIS_CLAIM_H_
