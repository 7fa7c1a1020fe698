// The link as the host code generators see it while they lower one function: the compilers' view of the
// link (renamed and constant inputs, the access list, file-1 slots) plus the node's image references and
// its texture numbering.
#pragma once

#include <cstdint>

#include "codegen/host_link_queries.h"

namespace talvex {

class LinkFunctionHost;

class HostLinkAdapter final : public HostLinkQueries {
 public:
  explicit HostLinkAdapter(LinkFunctionHost& host) : host_(host) {}

  std::uint32_t renamedInputUid(std::uint32_t uid) override;
  const std::uint32_t* constantInput(std::uint32_t uid) override;
  void recordInputRead(std::uint32_t uid) override;
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) override;
  std::uint32_t imageHeaderWord(std::uint32_t referenceIndex) override;
  std::uint32_t textureNumber(std::uint32_t referenceIndex) override;
  std::uint32_t textureCount() const override;

 private:
  LinkFunctionHost& host_;
};

}  // namespace talvex
