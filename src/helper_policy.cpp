#include "helper_policy.h"

#include <algorithm>

// A stand-in with the agreed interface until the measuring policy is in: a
// fixed few helpers, as many as the most allows.
namespace {
constexpr std::size_t fixed_helpers = 3;
}

helper_policy::helper_policy(std::size_t most) : helpers_(std::min(most, fixed_helpers)) {}

std::size_t helper_policy::job_taken(clock::time_point, bool) { return helpers_; }

std::size_t helper_policy::helpers() const { return helpers_; }
