#pragma once

// The demo runs the application against a local stand-in of the service whose certificate comes
// from a CA of its own. The demo names that CA's file under `key` in the application's user
// defaults; the product never sets the key, and without it only the system's trust store counts.

class UserDefaults;

namespace DemoTrust {

inline constexpr char key[] = "com.velquist.demo.trustedCAFile";

// Adds the PEM certificates of the file named under `key` to the process's default TLS trust,
// which the API client and the DNS-over-HTTPS probe both start from. Call it before the first
// request. Gives the number of certificates added.
int apply(UserDefaults &defaults);

} // namespace DemoTrust
