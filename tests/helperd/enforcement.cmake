# Unit tests of the enforcement components; included by this folder's CMakeLists.txt.
velquist_add_test(test_helperd_enforcement
  SOURCES EnforcementTestSupport.cpp EnforcementTestSupport.h
          FirewallManagerTest.cpp DNSEnforcerTest.cpp FirewallWatchdogTest.cpp DNSMonitorTest.cpp
  LIBS helperd)
