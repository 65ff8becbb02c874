# Unit tests of the enforcement components; included by this folder's CMakeLists.txt.
velquist_add_test(test_helperd_enforcement
  SOURCES EnforcementTestSupport.cpp EnforcementTestSupport.h
          FirewallManagerTest.cpp DNSEnforcerTest.cpp FirewallWatchdogTest.cpp DNSMonitorTest.cpp
  LIBS helperd)

# The real daemon enforcing in the simulation; one namespace per suite.
if(TARGET VelquistHelper)
  velquist_add_sim_test(test_helperd_enforcement_daemon
    SOURCES EnforcementIntegrationTest.cpp
    LIBS helperd_testsupport platform
    GROUPS SimulatedTools EnforcementStatus FirewallTamper AnchorTamper DNSTamper EnforcementRestart EnforcementStop)
  add_dependencies(test_helperd_enforcement_daemon VelquistHelper velquist-sim-tools)
endif()
