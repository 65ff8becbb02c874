# Records, signing, keychain service, API client and resolver check.
velquist_add_test(core_models_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelsTest.cpp LIBS core)
velquist_add_test(core_signer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeviceSignerTest.cpp LIBS core)
velquist_add_test(core_resolver_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResolverCheckTest.cpp LIBS core)
velquist_add_test(core_network_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkServiceTest.cpp LIBS core devservice)
