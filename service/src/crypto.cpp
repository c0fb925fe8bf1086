#include "crypto.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#ifdef VELLORA_WRAP_MMAP
// Every mmap of the statically linked libsodium lands here (-Wl,--wrap=mmap).
// Argon2 maps its whole memory populated in 4 KiB pages: 16,384 faults per
// hash, which cost more than the hash itself where faults are slow (virtual
// machines). Mapped unpopulated with a huge-page hint instead, the same memory
// comes in 2 MiB pages as the hash first writes it. Small maps (guarded
// allocations) pass unchanged.
extern "C" void* __real_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off);
extern "C" void* __wrap_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  constexpr std::size_t kHugePage = 2u << 20;
  const bool large = (flags & MAP_ANONYMOUS) && len >= kHugePage;
  void* p = __real_mmap(addr, len, prot, large ? flags & ~MAP_POPULATE : flags, fd, off);
  if (large && p != MAP_FAILED) madvise(p, len, MADV_HUGEPAGE);
  return p;
}
#endif

namespace vs {

namespace {
std::counting_semaphore<64> hashing_slots{4};

struct SlotGuard {
  SlotGuard() { hashing_slots.acquire(); }
  ~SlotGuard() { hashing_slots.release(); }
};
// As many threads as slots: a queued hash waits here, never on a worker.
constexpr int kHashThreads = 4;
// About two seconds of hashing at most; beyond that a client is told to come back.
constexpr std::size_t kHashQueueMax = 64;

// Sources take turns, so that a hash waits behind one of each other source
// with hashes waiting, however many one of them sent.
class HashQueue {
 public:
  HashQueue() {
    for (int i = 0; i < kHashThreads; ++i) std::thread([this] { run(); }).detach();
  }
  bool push(const std::string& source, std::function<void()> job, std::function<void()> refused) {
    std::function<void()> bumped;
    {
      std::lock_guard lock(mu_);
      auto found = waiting_.find(source);
      const std::size_t mine = found == waiting_.end() ? 0 : found->second.size();
      if (total_ >= kHashQueueMax) {
        auto most = waiting_.begin();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
          if (it->second.size() > most->second.size()) most = it;
        // Only a source at least two ahead gives way, so that equals do not
        // keep refusing each other.
        if (most == waiting_.end() || most->second.size() < mine + 2) return false;
        bumped = std::move(most->second.back().refused);
        most->second.pop_back();
        --total_;
      }
      auto& queue = waiting_[source];
      if (queue.empty()) turns_.push_back(source);
      queue.push_back({std::move(job), std::move(refused)});
      ++total_;
    }
    cv_.notify_one();
    if (bumped) bumped();
    return true;
  }

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> refused;
  };
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !turns_.empty(); });
        auto source = std::move(turns_.front());
        turns_.pop_front();
        auto it = waiting_.find(source);
        job = std::move(it->second.front().run);
        it->second.pop_front();
        --total_;
        if (it->second.empty())
          waiting_.erase(it);
        else
          turns_.push_back(std::move(source));
      }
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vellora-service: password hashing: %s\n", e.what());
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<Job>> waiting_;  // only sources with hashes waiting
  std::deque<std::string> turns_;                              // those sources, the next one first
  std::size_t total_ = 0;
};

}  // namespace

bool queue_hashing(const std::string& source, std::function<void()> job, std::function<void()> refused) {
  static HashQueue* queue = new HashQueue;  // its threads outlive every static
  return queue->push(source, std::move(job), std::move(refused));
}

bool crypto_init() { return sodium_init() >= 0; }

std::string new_token() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return hex;
}

bool token_well_formed(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string token_hash(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string hash_password(std::string_view password) {
  SlotGuard slot;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
  SlotGuard slot;
  std::string h(stored_hash);  // must be NUL-terminated
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoy_hash() {
  static const std::string h = hash_password(new_token());
  return h;
}

}  // namespace vs
