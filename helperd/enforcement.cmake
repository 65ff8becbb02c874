# DNS enforcement, the packet-filter anchor, their watchdog and monitor; part of the helperd library.
set(HELPERD_ENFORCEMENT_SOURCES
  EnforcementGuard.cpp EnforcementGuard.h
  SystemTool.cpp SystemTool.h
  DNSEnforcer.cpp DNSEnforcer.h
  FirewallManager.cpp FirewallManager.h
  FirewallWatchdog.cpp FirewallWatchdog.h
  DNSMonitor.cpp DNSMonitor.h
)
