// The engines a context can target, and the id sets the rest of the library tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "talvex_linker.h"

namespace talvex {

inline constexpr std::uint32_t kEngineWord = 16;

// Returned to hosts as is; the all-zero row ends it.
inline constexpr EngineInfo kEngineTable[] = {
    {15, "ogl3_arm64", "OpenGL3 (arm64)", kEngineWord},
    {12, "ogl3_x64", "OpenGL3 (x64)", kEngineWord},
    {7, "d3d11_arm64", "Direct3D 11 (arm64)", kEngineWord},
    {11, "d3d11_x64", "Direct3D 11 (x64)", kEngineWord},
    {16, "stdc", "Pure Software CPU engine", kEngineWord},
    {19, "sse2", "SSE2 (minimum) CPU engine", kEngineWord},
    {27, "neon_nojit", "NEON CPU engine for no-JIT OSes (iOS/Android)", kEngineWord},
    {22, "neon", "NEON CPU engine for JIT-capable OSes (Win/Mac/Linux)", kEngineWord},
    {23, "vk_arm64", "Vulkan (arm64)", kEngineWord},
    {18, "vk_x64", "Vulkan (x64)", kEngineWord},
    {1, "int_vk_arm64", "Vulkan / Internal API (arm64)", kEngineWord},
    {31, "int_vk_x64", "Vulkan / Internal API (x64)", kEngineWord},
    {3, "mtl_arm64", "Metal (arm64)", kEngineWord},
    {2, "mtl_x64", "Metal (x64)", kEngineWord},
    {5, "int_mtl_arm64", "Metal / Internal API (arm64)", kEngineWord},
    {4, "int_mtl_x64", "Metal / Internal API (x64)", kEngineWord},
    {0, nullptr, nullptr, 0},
};
inline constexpr std::size_t kEngineCount = sizeof(kEngineTable) / sizeof(kEngineTable[0]) - 1;

// Every id in the table is below 32, so a set is one mask word; ids outside the table are in no set.
enum class EngineSet : std::uint32_t { Cpu, Arm64Host, OpenGl, Dxbc, Metal, Spirv, NoJit, Count };

constexpr std::uint32_t engineMask(std::initializer_list<std::uint32_t> ids) {
  std::uint32_t mask = 0;
  for (std::uint32_t id : ids) mask |= 1u << id;
  return mask;
}

inline constexpr std::uint32_t kEngineSetMasks[static_cast<std::size_t>(EngineSet::Count)] = {
    engineMask({16, 19, 22, 27}),            // Cpu: no GPU generator
    engineMask({1, 3, 5, 7, 15, 22, 23}),    // Arm64Host: AArch64 host code, all others x86
    engineMask({12, 15}),                    // OpenGl
    engineMask({7, 11}),                     // Dxbc
    engineMask({2, 3, 4, 5}),                // Metal
    engineMask({1, 18, 23, 31}),             // Spirv
    engineMask({27}),                        // NoJit: never run-time code
};

constexpr bool inEngineSet(EngineSet set, std::uint32_t engineId) {
  return engineId < 32 && ((kEngineSetMasks[static_cast<std::size_t>(set)] >> engineId) & 1u) != 0;
}

constexpr bool isCpuEngine(std::uint32_t id) { return inEngineSet(EngineSet::Cpu, id); }
constexpr bool isArm64HostEngine(std::uint32_t id) { return inEngineSet(EngineSet::Arm64Host, id); }
constexpr bool isOpenGlEngine(std::uint32_t id) { return inEngineSet(EngineSet::OpenGl, id); }
constexpr bool isDxbcEngine(std::uint32_t id) { return inEngineSet(EngineSet::Dxbc, id); }
constexpr bool isMetalEngine(std::uint32_t id) { return inEngineSet(EngineSet::Metal, id); }
constexpr bool isSpirvEngine(std::uint32_t id) { return inEngineSet(EngineSet::Spirv, id); }
constexpr bool isNoJitEngine(std::uint32_t id) { return inEngineSet(EngineSet::NoJit, id); }
// Pixel functions of these engines go to a shader generator.
constexpr bool hasGpuGenerator(std::uint32_t id) {
  return isOpenGlEngine(id) || isDxbcEngine(id) || isMetalEngine(id) || isSpirvEngine(id);
}

}  // namespace talvex
