/*
 * Sorts archive members by name alone: the content prefix is tested first, then the suffix picks
 * the kind, and that kind decides which suffix the base name loses. The returned views point into
 * the caller's characters, which must outlive them.
 */
#include "intake/archive_intake.h"

namespace talvex {
namespace {

bool endsWith(std::u16string_view name, std::u16string_view suffix) {
  // The size test must come first: for a shorter name the subtraction would wrap and substr would
  // throw.
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

ArchiveMemberKind classifyArchiveMember(std::u16string_view name) noexcept {
  if (name.substr(0, kContentPrefix.size()) != kContentPrefix) return ArchiveMemberKind::Ignored;
  if (endsWith(name, kAssemblySuffix)) return ArchiveMemberKind::Assembly;
  if (endsWith(name, kDescriptionSuffix)) return ArchiveMemberKind::Description;
  return ArchiveMemberKind::Resource;
}

std::u16string_view archiveMemberBaseName(std::u16string_view name, ArchiveMemberKind kind) noexcept {
  std::size_t slash = name.rfind(u'/');
  std::u16string_view base = slash == std::u16string_view::npos ? name : name.substr(slash + 1);
  std::u16string_view suffix = kind == ArchiveMemberKind::Assembly      ? kAssemblySuffix
                               : kind == ArchiveMemberKind::Description ? kDescriptionSuffix
                                                                        : std::u16string_view{};
  // For a resource the suffix is empty, so its extension stays.
  if (endsWith(base, suffix)) base.remove_suffix(suffix.size());
  return base;
}

std::u16string_view archiveResourcePath(std::u16string_view name) noexcept {
  return name.size() > kResourcePathCut ? name.substr(kResourcePathCut) : std::u16string_view{};
}

}  // namespace talvex
