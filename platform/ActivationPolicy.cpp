/*
 * Remembers the last policy set, regular at first, in an atomic that threads can share.
 */
#include "ActivationPolicy.h"

#include <atomic>

namespace {
std::atomic<ActivationPolicy::Policy> currentPolicy{ActivationPolicy::Policy::regular};
}

namespace ActivationPolicy {

void set(Policy policy)
{
    currentPolicy = policy;
}

Policy current()
{
    return currentPolicy;
}

} // namespace ActivationPolicy
