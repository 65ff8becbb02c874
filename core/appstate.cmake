# The application state and its flows.
target_sources(core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppStateForwards.h
  ${CMAKE_CURRENT_LIST_DIR}/AppState.h ${CMAKE_CURRENT_LIST_DIR}/AppState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppStateEnrollment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppStateCheckin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppStateUpgrade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppStateStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DemoTrust.h ${CMAKE_CURRENT_LIST_DIR}/DemoTrust.cpp
)
