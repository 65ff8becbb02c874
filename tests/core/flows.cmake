# The flows of the application state, against devservice over HTTPS.
velquist_add_test(core_enrollment_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnrollmentFlowTest.cpp LIBS core devservice)
velquist_add_test(core_checkin_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CheckinFlowTest.cpp LIBS core devservice)
velquist_add_test(core_upgrade_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpgradeFlowTest.cpp LIBS core devservice)
velquist_add_test(core_status_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusFlowTest.cpp LIBS core devservice)
velquist_add_test(core_demo_trust_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DemoTrustFlowTest.cpp LIBS core devservice)
