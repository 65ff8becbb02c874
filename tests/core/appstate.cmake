# The application state and its stored device record.
velquist_add_test(core_appstate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppStateTest.cpp LIBS core)
