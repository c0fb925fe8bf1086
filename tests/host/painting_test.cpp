// The engine paints on the CPU exactly when no GPU render node can be opened,
// and a value already in the environment is never replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/Painting.h"

using namespace vellora::shell;
namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  std::vector<std::string> nodes;  // files made in the DRI folder; none made when "missing"
  bool missing;
  const char* preset;  // the variable's value before the choice, or null
  const char* after;   // its value after, or null
};

TEST(Painting, CpuPaintingOnlyWithoutARenderNode) {
  const Case cases[] = {
      {"no DRI folder", {}, true, nullptr, "1"},
      {"an empty DRI folder", {}, false, nullptr, "1"},
      {"a display node but no render node", {"card0"}, false, nullptr, "1"},
      {"a render node", {"card0", "renderD128"}, false, nullptr, nullptr},
      {"the user's own value, no render node", {}, true, "0", "0"},
      {"the user's own value with a render node", {"renderD128"}, false, "1", "1"},
  };
  const fs::path root = fs::temp_directory_path() / ("vellora-dri-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    if (!c.missing) {
      fs::create_directories(root);
      for (const std::string& n : c.nodes) std::ofstream(root / n).put('\0');
    }
    if (c.preset) setenv(kCpuPaintingVariable, c.preset, 1);
    else unsetenv(kCpuPaintingVariable);

    const bool set = choose_painting(root.string());
    const char* now = std::getenv(kCpuPaintingVariable);
    EXPECT_EQ(set, !c.preset && c.after != nullptr);
    if (c.after) {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, c.after);
    } else {
      EXPECT_EQ(now, nullptr);
    }
  }
  unsetenv(kCpuPaintingVariable);
  fs::remove_all(root);
}

}  // namespace
