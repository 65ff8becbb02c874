# Records, signing, keychain service, API client and resolver check.
velquist_add_test(core_models_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelsTest.cpp LIBS core)
velquist_add_test(core_signer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeviceSignerTest.cpp LIBS core)
velquist_add_test(core_resolver_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResolverCheckTest.cpp LIBS core)
velquist_add_test(core_network_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkServiceTest.cpp LIBS core devservice)

# The keychain service over a real Secret Service on a private bus, and with no Secret Service at all.
add_executable(core_keychain_secret_service_test ${CMAKE_CURRENT_LIST_DIR}/KeychainSecretServiceTest.cpp)
target_link_libraries(core_keychain_secret_service_test PRIVATE testmain core PkgConfig::LIBSECRET)
# glib uses "signals" as a field name, which Qt's keyword macro would rewrite.
target_compile_definitions(core_keychain_secret_service_test PRIVATE QT_NO_KEYWORDS)
add_test(NAME KeychainService.WithSecretService
         COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-secret-service
                 $<TARGET_FILE:core_keychain_secret_service_test> --gtest_filter=WithSecretService.*)
add_test(NAME KeychainService.NoSecretService
         COMMAND core_keychain_secret_service_test --gtest_filter=NoSecretService.*)
set_tests_properties(KeychainService.NoSecretService PROPERTIES
                     ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velquist-no-bus;DISPLAY=")
