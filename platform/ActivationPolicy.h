#pragma once

// Whether the application shows a Dock icon. The Linux desktop has no such notion: the policy is
// only remembered, so that callers and tests can read what was asked for.
namespace ActivationPolicy {

enum class Policy { regular, accessory };

void set(Policy policy);
Policy current();

} // namespace ActivationPolicy
