// E-mails are written as files into a private folder; nothing serves them.
#pragma once

#include <memory>
#include <string>

namespace vs {

struct Mail {
  std::string to;
  std::string subject;
  std::string body;
  std::string reply_to;  // optional
  std::string kind;      // a word for the file name: magic, reset, support…
};

class Outbox {
 public:
  // Creates the folder (mode 0700) when missing and narrows its mode.
  explicit Outbox(std::string dir);
  // Writes one mail as a 0600 file, atomically (readers never see a half
  // file). Returns false, with a line on stderr, when it cannot.
  bool send(const Mail& m) const;
  // The same, written by the outbox's own thread: the caller does not wait
  // for the disk (a failure is only logged).
  void post(Mail m) const;
  const std::string& dir() const { return dir_; }

 private:
  struct Queue;
  std::string dir_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace vs
