# DNS-over-HTTPS probe and the tokenised-endpoint policy.
velquist_add_test(core_endpoint_policy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EndpointPolicyTest.cpp LIBS core)
velquist_add_test(core_doh_probe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DoHProbeTest.cpp LIBS core devservice)
