#include "fs_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>  // g_random_int
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace vellora::bridge {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The cause in the system's own English words whatever the locale (GTK sets the user's):
// the page tells the writer what a known cause means, and these words name it.
const char* cause_text(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* d = ::strerrordesc_np(err)) return d;
#endif
  return std::strerror(err);
}

CommandError os_error(const std::string& what, const std::string& path, int err) {
  return CommandError(what + " " + path + ": " + cause_text(err));
}

const std::string& path_arg(const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    throw CommandError("invalid arguments: \"path\" must be a text");
  return args["path"].get_ref<const std::string&>();
}

// Options the page never sends are refused rather than silently ignored.
json options_of(const json& args, const std::set<std::string>& known) {
  json o = args.value("options", json());
  if (o.is_null()) return json::object();
  if (!o.is_object()) throw CommandError("invalid arguments: \"options\" must be an object");
  for (const auto& [k, v] : o.items())
    if (!v.is_null() && !known.count(k)) throw CommandError("option \"" + k + "\" is not supported");
  return o;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

CommandError forbidden(const std::string& shown) { return CommandError("forbidden path: " + shown); }

// The folder holding `resolved` and the last name in it. `resolved` is the
// checked path: absolute, normal, with the links of its existing part already
// resolved. It is walked again one folder at a time without following any
// link, so a link put in place after the check is never followed: it refuses
// the path. A missing folder keeps its errno (ENOENT) for the caller.
Fd open_parent(const std::string& resolved, const std::string& shown, std::string& last) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) throw os_error("failed to open", shown, errno);
  std::size_t at = 1;
  last.clear();
  while (at < resolved.size()) {
    std::size_t end = resolved.find('/', at);
    if (end == std::string::npos) {
      last = resolved.substr(at);
      break;
    }
    std::string name = resolved.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      int e = errno;
      struct stat st;
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) throw forbidden(shown);
      errno = e;
      return Fd();
    }
    dir = std::move(next);
  }
  return dir;
}

// Where an open descriptor really is; empty when the system does not say.
std::string real_path_of(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Opens the checked path itself, never through a link, and makes sure what was
// opened is what was checked: of the kind asked for, at that very place.
Fd open_checked(const std::string& resolved, const std::string& shown, bool directory, const std::string& what) {
  std::string last;
  Fd parent = open_parent(resolved, shown, last);
  if (parent.fd < 0) throw os_error(what, shown, errno);
  const char* name = last.empty() ? "." : last.c_str();
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : O_NONBLOCK);
  Fd fd(::openat(parent.fd, name, flags));
  if (fd.fd < 0) {
    int e = errno;
    struct stat st;
    if (e == ELOOP || (::fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
      throw forbidden(shown);
    throw os_error(what, shown, e);
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) throw os_error(what, shown, errno);
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    throw os_error(what, shown, directory ? ENOTDIR : EINVAL);
  // A folder on the way moved elsewhere while it was walked: not the checked place.
  std::string real = real_path_of(fd.fd);
  if (!real.empty() && real != resolved) throw forbidden(shown);
  if (!directory) {
    int fl = ::fcntl(fd.fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

std::string read_all(const std::string& resolved, const std::string& shown) {
  Fd file = open_checked(resolved, shown, false, "failed to read");
  int fd = file.release();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw os_error("failed to read", shown, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Every missing folder of `resolved` made, one at a time, never through a link.
void make_folders(const std::string& resolved, const std::string& shown) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) throw os_error("failed to create folder", shown, errno);
  std::size_t at = 1;
  while (at <= resolved.size()) {
    std::size_t end = resolved.find('/', at);
    if (end == std::string::npos) end = resolved.size();
    std::string name = resolved.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST)
      throw os_error("failed to create folder", shown, errno);
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      struct stat st;
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) throw forbidden(shown);
      throw os_error("failed to create folder", shown, errno);
    }
    dir = std::move(next);
  }
}

}  // namespace

bool is_fs_command(const std::string& c) {
  static const std::set<std::string> known = {"exists", "read_dir", "read_text_file", "read_file",
                                              "write_text_file", "mkdir"};
  return known.count(c) > 0;
}

FsResult run_fs_command(const PermissionTable& table, const Granted& granted, const PickedScope& picked,
                        const std::string& command, const json& args, const std::string& body) {
  const std::string& shown = path_arg(args);
  const std::string path = check_path(table, granted, picked, shown);

  if (command == "exists") {
    options_of(args, {});
    std::string last;
    Fd parent = open_parent(path, shown, last);
    if (parent.fd < 0) return {false, std::nullopt};
    struct stat st;
    return {::fstatat(parent.fd, last.empty() ? "." : last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, std::nullopt};
  }
  if (command == "read_dir") {
    options_of(args, {});
    Fd dir = open_checked(path, shown, true, "failed to read folder");
    DIR* d = ::fdopendir(dir.fd);
    if (!d) throw os_error("failed to read folder", shown, errno);
    dir.release();
    json out = json::array();
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      bool ok = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      out.push_back({{"name", name},
                     {"isDirectory", ok && S_ISDIR(st.st_mode)},
                     {"isFile", ok && S_ISREG(st.st_mode)},
                     {"isSymlink", ok && S_ISLNK(st.st_mode)}});
    }
    ::closedir(d);
    return {out, std::nullopt};
  }
  if (command == "read_text_file") {
    options_of(args, {});
    return {nullptr, decode_utf8(read_all(path, shown))};
  }
  if (command == "read_file") {
    options_of(args, {});
    json bytes = json::array();
    for (unsigned char c : read_all(path, shown)) bytes.push_back(c);
    return {bytes, std::nullopt};
  }
  if (command == "write_text_file") {
    json o = options_of(args, {"create"});
    if (o.value("create", true) != true) throw CommandError("option \"create\" is not supported");
    write_atomically(path, body, shown);
    return {};
  }
  if (command == "mkdir") {
    json o = options_of(args, {"recursive"});
    if (o.value("recursive", false) == true) {
      make_folders(path, shown);
    } else {
      std::string last;
      Fd parent = open_parent(path, shown, last);
      if (parent.fd < 0 || last.empty() || ::mkdirat(parent.fd, last.c_str(), 0777) != 0)
        throw os_error("failed to create folder", shown, parent.fd < 0 ? errno : last.empty() ? EEXIST : errno);
    }
    return {};
  }
  throw CommandError("plugin:fs|" + command + " is not supported by this host");
}

namespace {
// A file name may hold 255 bytes: the temporary name beside a long one keeps only the
// start of it (cut on a character boundary), so the dot, the number and ".part" fit.
std::string temp_stem(const std::string& base) {
  constexpr std::size_t kMax = 200;
  if (base.size() <= kMax) return base;
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xC0) == 0x80) --n;
  return base.substr(0, n);
}
}  // namespace

void write_atomically(const std::string& path, const std::string& bytes, const std::string& shown) {
  std::string last;
  Fd dir = open_parent(path, shown, last);
  if (dir.fd < 0) throw os_error("failed to write", shown, errno);
  if (last.empty()) throw os_error("failed to write", shown, EISDIR);
  // O_PATH cannot hold the files made below: the folder itself, opened for real.
  Fd real(::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (real.fd < 0) throw os_error("failed to write", shown, errno);
  const std::string base = temp_stem(last);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + base + "." + std::to_string(g_random_int()) + ".part";
    // 0666 so the umask gives the mode a new file would have had.
    fd = ::openat(real.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw os_error("failed to write", shown, errno);
  struct stat old;
  if (::fstatat(real.fd, last.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    ::fchmod(fd, old.st_mode & 07777);
  int err = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // The name is replaced in the folder that was walked: a link put there is
  // replaced too, never written through.
  if (!err && ::renameat(real.fd, tmp.c_str(), real.fd, last.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(real.fd, tmp.c_str(), 0);
    throw os_error("failed to write", shown, err);
  }
  // The rename itself must reach the disk too.
  ::fsync(real.fd);
}

std::string decode_utf8(const std::string& in) {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = in.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b <= 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // The longest valid start of a sequence counts as one error; the byte that broke it is read again.
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) break;
      auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
    }
    if (j - i == static_cast<std::size_t>(need) + 1) out.append(in, i, j - i);
    else out += replacement;
    i = j;
  }
  return out;
}

std::string safe_file_name(const std::string& suggested) {
  std::string name = suggested;
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  std::string clean;
  for (unsigned char c : name) clean += (c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  if (clean.empty() || clean == "." || clean == "..") clean = "download";
  return clean;
}

std::string reserve_unique_file(const std::string& folder, const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();  // ".profile" has no extension
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = folder + "/" + (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) throw os_error("cannot create", candidate, errno);
  }
  throw CommandError("no free name for " + name + " in " + folder);
}

}  // namespace vellora::bridge
