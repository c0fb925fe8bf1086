#include "shell/Painting.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vellora::shell {

bool has_render_node(const std::string& dri_dir) {
  DIR* d = opendir(dri_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "renderD", 7) != 0) continue;
    if (access((dri_dir + "/" + e->d_name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

bool choose_painting(const std::string& dri_dir) {
  if (std::getenv(kCpuPaintingVariable)) return false;
  if (has_render_node(dri_dir)) return false;
  return setenv(kCpuPaintingVariable, "1", 0) == 0;
}

}  // namespace vellora::shell
