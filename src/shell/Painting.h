// How the web engine paints, chosen before its first process starts.
#pragma once

#include <string>

namespace vellora::shell {

// The engine's variable that makes it paint its layers on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when `dri_dir` holds a GPU render node ("renderD…") this process may open.
bool has_render_node(const std::string& dri_dir);

// Without a render node the engine's GL is a software rasteriser, where its GPU
// painting spends seconds compiling shaders for the first frames and holds over
// 100 MiB more than painting on the CPU does. Then the engine is told to paint on
// the CPU, unless the variable is already set (the user's choice wins).
// Answers true when it set the variable. Call before any thread starts.
bool choose_painting(const std::string& dri_dir = "/dev/dri");

}  // namespace vellora::shell
