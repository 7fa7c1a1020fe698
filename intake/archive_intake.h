// What the members of a 7z archive that carries assemblies are: assemblies, descriptions and resources under
// the content prefix, every other member ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvex {

// Member names, compared as UTF-16 code units, case-sensitively.
inline constexpr std::u16string_view kContentPrefix = u"assemblies/content/";
inline constexpr std::u16string_view kAssemblySuffix = u".tvxasm";
inline constexpr std::u16string_view kDescriptionSuffix = u".xml";
// A resource's path drops as many units as "assemblies/content/0000/" has.
inline constexpr std::size_t kResourcePathCut = 24;

enum class ArchiveMemberKind : std::uint8_t { Ignored, Assembly, Description, Resource };

ArchiveMemberKind classifyArchiveMember(std::u16string_view name) noexcept;
// The units after the last "/" (all of them without one), less the assembly or description suffix.
std::u16string_view archiveMemberBaseName(std::u16string_view name, ArchiveMemberKind kind) noexcept;
// The name without its first kResourcePathCut units; empty when it has no more.
std::u16string_view archiveResourcePath(std::u16string_view name) noexcept;

}  // namespace talvex
