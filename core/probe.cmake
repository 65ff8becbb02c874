# DNS-over-HTTPS probe and the tokenised-endpoint policy.
target_sources(core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DoHProbe.h ${CMAKE_CURRENT_LIST_DIR}/DoHProbe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckinEndpointPolicy.h ${CMAKE_CURRENT_LIST_DIR}/CheckinEndpointPolicy.cpp
)
