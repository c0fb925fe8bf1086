/*
 * Turns each mail into a text file of headers and body, written under a ".tmp" name, synced, then
 * renamed to ".eml". send does this on the calling thread, while post only queues the mail for a
 * detached thread that calls the same send. Copies of an Outbox share the queue, so a mail posted
 * through any of them reaches that one thread.
 */
#include "outbox.hpp"

#include "util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vs {

struct Outbox::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Mail> mails;
};

Outbox::Outbox(std::string dir) : dir_(std::move(dir)), queue_(std::make_shared<Queue>()) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create outbox " + dir_ + ": " + ec.message());
  if (::chmod(dir_.c_str(), 0700) != 0)
    throw std::runtime_error("cannot protect outbox " + dir_ + ": " + std::strerror(errno));
  // The thread holds its own copy of the outbox and of the queue pointer, so it does not depend on
  // this object staying alive or in place. Copying does not run this constructor, so the copy
  // starts no second thread.
  std::thread([writer = Outbox(*this), q = queue_] {
    for (;;) {
      Mail m;
      {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [&] { return !q->mails.empty(); });
        m = std::move(q->mails.front());
        q->mails.pop_front();
      }
      // Written with the lock released, so that post never waits for the disk.
      writer.send(m);
    }
  }).detach();
}

void Outbox::post(Mail m) const {
  {
    std::lock_guard lock(queue_->mu);
    queue_->mails.push_back(std::move(m));
  }
  queue_->cv.notify_one();
}

bool Outbox::send(const Mail& m) const {
  std::string text;
  text += "Date: " + now_iso() + "\n";
  // Header values go through one_line because a line break inside one would begin another header.
  text += "To: " + one_line(m.to) + "\n";
  if (!m.reply_to.empty()) text += "Reply-To: " + one_line(m.reply_to) + "\n";
  text += "Subject: " + one_line(m.subject) + "\n";
  text += "Content-Type: text/plain; charset=utf-8\n\n";
  text += m.body;
  if (text.back() != '\n') text += '\n';

  std::string stamp = now_iso();
  for (auto& c : stamp)
    if (c == ':' || c == '.') c = '-';
  std::string base = dir_ + "/" + stamp + "-" + new_id("") + "-" + (m.kind.empty() ? "mail" : m.kind);
  std::string tmp = base + ".tmp", final_name = base + ".eml";

  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "vellora-service: outbox: cannot write a mail: %s\n", std::strerror(errno));
    return false;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    // A write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call is retried.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The call stands before "&& ok" so that it runs even after a failed write: the descriptor is
  // closed in every case and the earlier failure is kept.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), final_name.c_str()) != 0) {
    std::fprintf(stderr, "vellora-service: outbox: cannot write a mail: %s\n", std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace vs
