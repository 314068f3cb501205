// For tests and test drivers only: the NAT lab numbers its "public" segment
// from the documentation ranges 198.51.100.0/24 and 203.0.113.0/24, which
// IsPublic rejects everywhere else. Turning this on makes exactly those two
// ranges count as public (and not private) in this process, so address
// classification, relay addresses and hole punching behave as they would on
// the real internet. Nothing outside tests/ and tools/ may call it.
#pragma once

namespace libp2p::core::testing {

void SetLabRangesPublic(bool on);
bool LabRangesPublic();

// Turns the ranges on for a scope.
class ScopedLabRangesPublic {
 public:
  ScopedLabRangesPublic() : was_(LabRangesPublic()) { SetLabRangesPublic(true); }
  ~ScopedLabRangesPublic() { SetLabRangesPublic(was_); }
  ScopedLabRangesPublic(const ScopedLabRangesPublic&) = delete;
  ScopedLabRangesPublic& operator=(const ScopedLabRangesPublic&) = delete;

 private:
  bool was_;
};

}  // namespace libp2p::core::testing
